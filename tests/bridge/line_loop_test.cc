// The line loop driven through scripted reads, writes and polls: framing, interrupted and
// not-ready descriptors, refused writes, and lines too large for the memory there is.
#include "bridge/line_loop.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mcp_session.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

using namespace std::string_literals;

constexpr int kInput = 10;
constexpr int kOutput = 11;

const std::string kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// One read's outcome: bytes to hand over, or an errno to fail with.
using ReadStep = std::variant<std::string, int>;

// One write's outcome: take at most this many bytes, or fail with an errno.
struct WriteStep {
  std::size_t at_most = SIZE_MAX;
  int error = 0;
};

// A scripted input, output and poll. After the read script, the input ends; after the write
// script, every write takes everything.
struct ScriptedIo {
  explicit ScriptedIo(std::vector<ReadStep> reads_, std::vector<WriteStep> writes_ = {})
      : reads(std::move(reads_)), writes(std::move(writes_)) {}

  std::vector<ReadStep> reads;
  std::vector<WriteStep> writes;

  std::size_t next_read = 0;
  std::size_t next_write = 0;
  std::string output;
  std::vector<std::size_t> write_sizes;  // the size asked of each write call
  std::vector<pollfd> polls;

  LineIo io() {
    LineIo io;
    io.input = kInput;
    io.output = kOutput;
    io.read = [this](int fd, void* buffer, std::size_t size) -> ssize_t {
      EXPECT_EQ(fd, kInput);
      if (next_read == reads.size()) return 0;
      ReadStep& step = reads[next_read];
      if (const int* error = std::get_if<int>(&step)) {
        ++next_read;
        errno = *error;
        return -1;
      }
      std::string& bytes = std::get<std::string>(step);
      const std::size_t given = std::min(size, bytes.size());
      std::memcpy(buffer, bytes.data(), given);
      bytes.erase(0, given);
      if (bytes.empty()) ++next_read;
      return static_cast<ssize_t>(given);
    };
    io.write = [this](int fd, const void* buffer, std::size_t size) -> ssize_t {
      EXPECT_EQ(fd, kOutput);
      write_sizes.push_back(size);
      WriteStep step = next_write < writes.size() ? writes[next_write++] : WriteStep{};
      if (step.error != 0) {
        errno = step.error;
        return -1;
      }
      const std::size_t taken = std::min(size, step.at_most);
      output.append(static_cast<const char*>(buffer), taken);
      return static_cast<ssize_t>(taken);
    };
    io.poll = [this](pollfd* fds, nfds_t count, int timeout) {
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(timeout, -1);
      polls.push_back(fds[0]);
      fds[0].revents = fds[0].events;
      return 1;
    };
    return io;
  }
};

// Answers every line with the line in brackets and keeps what it was handed.
struct Echo {
  std::vector<std::string> lines;
  LineHandler handler() {
    return [this](std::string_view line) -> std::optional<std::string> {
      lines.emplace_back(line);
      return "[" + std::string(line) + "]";
    };
  }
};

TEST(LineLoopTest, FramesLinesAsTheyArriveWhateverTheReadSizes) {
  const std::string long_line(200'000, 'x');  // longer than any one read
  struct Case {
    const char* what;
    std::vector<ReadStep> reads;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing at all", {}, {}},
      {"LF ends a line, a CR before it stays", {"a\r\nb\n"s}, {"a\r", "b"}},
      {"a last line without LF", {"a\nb"s}, {"a", "b"}},
      {"empty lines are lines", {"\n\n"s}, {"", ""}},
      {"a line spread over reads", {"ab"s, "c\nd"s, "e\n"s}, {"abc", "de"}},
      {"LF alone in a read ends the held line", {"ab"s, "\n"s}, {"ab"}},
      {"bytes pass unchanged", {"\xEF\xBB\xBF{}\0\xff\n"s}, {"\xEF\xBB\xBF{}\0\xff"s}},
      {"no length limit", {long_line + "\n" + long_line}, {long_line, long_line}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedIo scripted(c.reads);
    Echo echo;
    EXPECT_EQ(run_line_loop(scripted.io(), echo.handler()), LoopEnd::kEndOfInput);
    EXPECT_TRUE(echo.lines == c.lines) << echo.lines.size() << " lines";
    std::string expected;
    for (const std::string& line : c.lines) expected += "[" + line + "]\n";
    EXPECT_TRUE(scripted.output == expected);
  }
}

TEST(LineLoopTest, InterruptedAndNotYetReadyInputIsReadOnUntilItEnds) {
  ScriptedIo scripted({EINTR, "a\n"s, EAGAIN, "b"s, EINTR, EWOULDBLOCK, "c\n"s});
  Echo echo;
  EXPECT_EQ(run_line_loop(scripted.io(), echo.handler()), LoopEnd::kEndOfInput);
  EXPECT_EQ(echo.lines, (std::vector<std::string>{"a", "bc"}));
  ASSERT_EQ(scripted.polls.size(), 2u);  // a wait for each not-ready read, none for EINTR
  for (const pollfd& polled : scripted.polls) {
    EXPECT_EQ(polled.fd, kInput);
    EXPECT_EQ(polled.events, POLLIN);
  }
}

TEST(LineLoopTest, AReadErrorEndsTheLoopAfterTheLineBeforeIt) {
  ScriptedIo scripted({"a\nb"s, EIO, "never\n"s});
  Echo echo;
  EXPECT_EQ(run_line_loop(scripted.io(), echo.handler()), LoopEnd::kReadError);
  EXPECT_EQ(echo.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scripted.output, "[a]\n[b]\n");
}

TEST(LineLoopTest, EachReplyGoesOutWholeThroughShortInterruptedAndFullWrites) {
  ScriptedIo scripted({"first\nsecond\n"s},
                      {{3, 0}, {SIZE_MAX, EINTR}, {1, 0}, {SIZE_MAX, EAGAIN}, {4, 0}});
  Echo echo;
  run_line_loop(scripted.io(), echo.handler());
  EXPECT_EQ(scripted.output, "[first]\n[second]\n");
  ASSERT_EQ(scripted.polls.size(), 1u);
  EXPECT_EQ(scripted.polls[0].fd, kOutput);
  EXPECT_EQ(scripted.polls[0].events, POLLOUT);
  // The line feed travels with its reply: each reply is asked of one write.
  EXPECT_EQ(scripted.write_sizes.front(), 8u);
  EXPECT_EQ(scripted.write_sizes.back(), 9u);
}

TEST(LineLoopTest, AWriteThatFailsDropsOnlyItsReply) {
  struct Case {
    const char* what;
    std::vector<WriteStep> writes;
    std::string output;
  } cases[] = {
      {"the reader went away", {{SIZE_MAX, EPIPE}}, "[two]\n[three]\n"},
      {"an I/O error", {{SIZE_MAX, EIO}}, "[two]\n[three]\n"},
      // The cut reply is ended, so that the replies after it are still lines of their own.
      {"an error part-way", {{2, 0}, {SIZE_MAX, ENOSPC}}, "[o\n[two]\n[three]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedIo scripted({"one\ntwo\nthree\n"s}, c.writes);
    Echo echo;
    EXPECT_EQ(run_line_loop(scripted.io(), echo.handler()), LoopEnd::kEndOfInput);
    EXPECT_EQ(echo.lines.size(), 3u);
    EXPECT_EQ(scripted.output, c.output);
  }
}

TEST(LineLoopTest, ALineTheHandlerRunsOutOfMemoryOnIsAParseErrorAndServingGoesOn) {
  ScriptedIo scripted({"big\nsmall\n"s});
  const LineHandler handler = [](std::string_view line) -> std::optional<std::string> {
    if (line == "big") throw std::bad_alloc();
    return std::string(line);
  };
  EXPECT_EQ(run_line_loop(scripted.io(), handler), LoopEnd::kEndOfInput);
  EXPECT_EQ(scripted.output, kParseError + "\nsmall\n");
}

// Hands out a long text made of repeated pieces without ever holding it.
struct Piece {
  std::string text;
  std::size_t times = 1;
};

class GeneratedInput {
 public:
  explicit GeneratedInput(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  ssize_t read(void* buffer, std::size_t size) {
    char* out = static_cast<char*>(buffer);
    std::size_t given = 0;
    while (given < size && piece_ < pieces_.size()) {
      const Piece& piece = pieces_[piece_];
      const std::size_t n = std::min(size - given, piece.text.size() - offset_);
      std::memcpy(out + given, piece.text.data() + offset_, n);
      given += n;
      offset_ += n;
      if (offset_ == piece.text.size()) {
        offset_ = 0;
        if (++round_ == piece.times) {
          round_ = 0;
          ++piece_;
        }
      }
    }
    return static_cast<ssize_t>(given);
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t piece_ = 0;
  std::size_t round_ = 0;
  std::size_t offset_ = 0;
};

TEST(LineLoopTest, LinesTooLargeForTheAddressSpaceAreParseErrorsAndServingGoesOn) {
  if (test::kBuiltWithSanitizers) {
    GTEST_SKIP() << "sanitizers reserve far more address space than the limit under test";
  }
  // 64 MiB of address space: a 40 MB line cannot even be buffered, and a 6 MB array of three
  // million numbers cannot be parsed into a value.
  constexpr rlim_t kLimit = 64 * 1024 * 1024;
  constexpr int kLimitNotHeld = 4;
  const std::vector<Piece> pieces = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")"},
      {"m", 40'000'000},
      {"\"}}\n"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":[)"},
      {"1,", 3'000'000},
      {"1]}}\n"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
       "\n"},
  };
  const std::string expected =
      kParseError + "\n" + kParseError + "\n" + R"({"id":3,"jsonrpc":"2.0","result":{}})" + "\n";

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(kLimitNotHeld);
    // Some systems take the limit without enforcing it.
    void* beyond = ::operator new(2 * kLimit, std::nothrow);
    if (beyond != nullptr) ::_exit(kLimitNotHeld);
    GeneratedInput input(pieces);
    std::string output;
    LineIo io;
    io.read = [&input](int, void* buffer, std::size_t size) { return input.read(buffer, size); };
    io.write = [&output](int, const void* buffer, std::size_t size) -> ssize_t {
      output.append(static_cast<const char*>(buffer), size);
      return static_cast<ssize_t>(size);
    };
    io.poll = [](pollfd*, nfds_t, int) { return 1; };
    McpSession session(
        [](const std::string&, const nlohmann::json&, const McpClient&) { return AiAppAnswer{}; });
    run_line_loop(io, [&session](std::string_view line) { return session.handle_line(line); });
    const ssize_t written = ::write(report[1], output.data(), output.size());
    ::_exit(written == static_cast<ssize_t>(output.size()) ? 0 : 3);
  }
  ::close(report[1]);
  std::string reported;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    reported.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kLimitNotHeld) GTEST_SKIP() << "no address-space limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reported, expected);
}

}  // namespace
}  // namespace lanternfold::agents
