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

#include "agents/mailbox/records.h"
#include "agents/session/mcp_session.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

using namespace std::string_literals;
using nlohmann::json;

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
  std::vector<pollfd> polls;             // the waits of the loop itself
  std::size_t looks = 0;                 // the polls of a call looking at the input, not waiting
  std::size_t given = 0;                 // the bytes handed to reads so far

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
      this->given += given;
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
      if (timeout == 0) {
        EXPECT_EQ(fds[0].fd, kInput);
        ++looks;
      } else {
        EXPECT_EQ(timeout, -1);
        polls.push_back(fds[0]);
      }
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
    return [this](std::string_view line, const LineInput&) -> std::optional<std::string> {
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

// -- Input read while a call of MCP 2026-07-28 waits --------------------------------------------

std::string call(const json& id, const std::string& agent, bool per_request = true) {
  json params = {{"name", "get_agent"}, {"arguments", {{"agentId", agent}}}};
  if (per_request) params["_meta"] = test::per_request_meta();
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump() +
         "\n";
}

std::string handshake_call(const json& id, const std::string& agent) {
  return call(id, agent, false);
}

std::string list(const json& id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/list"},
              {"params", {{"_meta", test::per_request_meta()}}}}
             .dump() +
         "\n";
}

// Waits as forward_tool_call does, without its clock: a number of looks at the input, ending
// early when one finds the call cancelled. Notes which calls reached it and what the looks said
// to wait on.
struct WaitingWorkspace {
  int looks = 8;
  std::vector<std::string> calls;  // the agentId of each call that reached the handler
  std::vector<int> descriptors;    // what each look said to wait on
  std::function<void()> at_end;    // called as each call ends

  ToolHandler handler() {
    return [this](const std::string&, const json& arguments, const McpClient&,
                  const CallInput& input) {
      calls.push_back(arguments.at("agentId").get<std::string>());
      for (int look = 0; look < looks && input.look; ++look) {
        const InputSeen seen = input.look();
        descriptors.push_back(seen.descriptor);
        if (seen.cancelled) break;
      }
      if (at_end) at_end();
      return AiAppAnswer{"", false, "done", nullptr};
    };
  }
};

// The loop wired to a session as the bridge wires it.
LoopEnd serve(const LineIo& io, McpSession& session) {
  return run_line_loop(
      io,
      [&session](std::string_view line, const LineInput& input) {
        return session.handle_line(line, input);
      },
      kParseErrorReply, session.held_lines());
}

// The ids of the reply lines, in order.
std::vector<json> reply_ids(const std::string& output) {
  std::vector<json> ids;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    ids.push_back(json::parse(output.substr(start, end - start)).at("id"));
    start = end + 1;
  }
  return ids;
}

TEST(LineLoopTest, ACallOfMcp20260728WatchesTheInputWhileItWaits) {
  const std::string two = list(2);
  struct Case {
    const char* what;
    std::vector<ReadStep> reads;
    std::vector<json> replies;       // the ids of the replies, in order
    std::vector<std::string> calls;  // the calls that reached the handler
    LoopEnd end = LoopEnd::kEndOfInput;
  } cases[] = {
      {"a cancellation of the running call ends it unanswered; what follows is answered in order",
       // The session's own look before the handler finds nothing ready yet.
       {call(1, "a"), EAGAIN, test::cancel_line(1) + list(2) + call(3, "c")},
       {2, 3},
       {"a", "c"}},
      {"a cancellation read with the call spares the workspace the request",
       {call(1, "a") + test::cancel_line(1) + list(2)},
       {2},
       {}},
      {"the id \"1\" is not the id 1",
       {call(1, "a"), test::cancel_line("1") + list(2)},
       {1, 2},
       {"a"}},
      {"the id 1 is not the id \"1\"", {call("1", "a"), test::cancel_line(1)}, {"1"}, {"a"}},
      {"a cancellation of a held request drops it unanswered",
       {call(1, "a"), call(2, "b") + test::cancel_line(2) + list(3)},
       {1, 3},
       {"a"}},
      {"a cancellation before the request it names changes nothing",
       {call(1, "a"), test::cancel_line(2) + call(2, "b")},
       {1, 2},
       {"a", "b"}},
      {"lines split over reads during the call are kept whole and in order",
       {call(1, "a") + two.substr(0, 40), two.substr(40, 30), two.substr(70) + call(3, "c")},
       {1, 2, 3},
       {"a", "c"}},
      {"a handshake-era call is not cancelled",
       {handshake_call(1, "a"), test::cancel_line(1) + list(2)},
       {1, 2},
       {"a"}},
      {"a held handshake-era request is not dropped",
       {call(1, "a"), handshake_call(2, "b") + test::cancel_line(2)},
       {1, 2},
       {"a", "b"}},
      {"the end of input during the call: it is answered, then the held last line",
       {call(1, "a"), two.substr(0, two.size() - 1)},
       {1, 2},
       {"a"}},
      {"a read error during the call: it is answered, then the loop ends",
       {call(1, "a"), list(2), EIO, list(3)},
       {1, 2},
       {"a"},
       LoopEnd::kReadError},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedIo scripted(c.reads);
    WaitingWorkspace workspace;
    McpSession session(workspace.handler());
    EXPECT_EQ(serve(scripted.io(), session), c.end);
    EXPECT_EQ(reply_ids(scripted.output), c.replies) << scripted.output;
    EXPECT_EQ(workspace.calls, c.calls);
  }
}

TEST(LineLoopTest, ACallWatchesTheInputUntilItEndsAndNotAfter) {
  ScriptedIo scripted({call(1, "a"), list(2)});
  WaitingWorkspace workspace;
  McpSession session(workspace.handler());
  serve(scripted.io(), session);
  // The first look of the session itself read list(2), the workspace's first look the end.
  ASSERT_EQ(workspace.descriptors.size(), 8u);
  EXPECT_EQ(workspace.descriptors.front(), -1);
  for (const int descriptor : workspace.descriptors) EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(scripted.looks, 2u) << "no look polls an input that ended";
}

// A client may go on writing while a call waits: the bridge holds a bounded amount and then
// stops reading, so that the pipe pushes back; after the call everything is answered in order.
TEST(LineLoopTest, InputHeldDuringACallIsBoundedAndAllOfItAnsweredAfter) {
  const std::string pad(1000, 'p');
  std::vector<ReadStep> reads = {call(1, "a")};
  std::string filler;
  int lines = 0;
  while (filler.size() < 2 * kHeldInputBytes) {
    filler += json{{"id", 100 + lines++}, {"method", "no/such"}, {"pad", pad}}.dump() + "\n";
  }
  for (std::size_t at = 0; at < filler.size(); at += 64 * 1024) {
    reads.push_back(filler.substr(at, 64 * 1024));
  }
  ScriptedIo scripted(reads);
  WaitingWorkspace workspace;
  workspace.looks = 1000;
  std::size_t given_during_call = 0;
  workspace.at_end = [&] { given_during_call = scripted.given - call(1, "a").size(); };
  McpSession session(workspace.handler());
  EXPECT_EQ(serve(scripted.io(), session), LoopEnd::kEndOfInput);
  EXPECT_GE(given_during_call, kHeldInputBytes);
  EXPECT_LT(given_during_call, kHeldInputBytes + 64 * 1024);
  EXPECT_EQ(workspace.descriptors.back(), -1) << "a full hold takes the input out of the wait";
  const std::vector<json> ids = reply_ids(scripted.output);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(lines) + 1);
  EXPECT_EQ(ids.front(), 1);
  for (int i = 0; i < lines; ++i) EXPECT_EQ(ids[i + 1], 100 + i);
}

TEST(LineLoopTest, ALineTheHandlerRunsOutOfMemoryOnIsAParseErrorAndServingGoesOn) {
  ScriptedIo scripted({"big\nsmall\n"s});
  const LineHandler handler = [](std::string_view line,
                                 const LineInput&) -> std::optional<std::string> {
    if (line == "big") throw std::bad_alloc();
    return std::string(line);
  };
  EXPECT_EQ(run_line_loop(scripted.io(), handler, kParseError), LoopEnd::kEndOfInput);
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
    McpSession session([](const std::string&, const nlohmann::json&, const McpClient&,
                          const CallInput&) { return AiAppAnswer{}; });
    serve(io, session);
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
