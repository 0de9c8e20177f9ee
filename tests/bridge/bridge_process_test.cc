// The built bridge binary as a child process, talking through pipes as an AI application would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace lanternfold {
namespace {

using platform::UniqueFd;

// Generous: only there so that a hung bridge fails the test instead of stalling the suite.
constexpr int kDeadlineMs = 60'000;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << errno;
    return {};
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

class Bridge {
 public:
  explicit Bridge(const std::string& home) {
    // A bridge that dies early must fail the test, not kill it when we write to it.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) ADD_FAILURE() << "signal: " << errno;
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    const std::string home_entry = "HOME=" + home;
    std::vector<char*> envp = {const_cast<char*>(home_entry.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(LANTERNFOLD_BRIDGE_BINARY), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Start the bridge the way a client normally does, with SIGPIPE at its default.
      if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) ::_exit(125);
      if (::dup2(in.read.get(), 0) < 0 || ::dup2(out.write.get(), 1) < 0 ||
          ::dup2(err.write.get(), 2) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "fork: " << errno;
    in_ = std::move(in.write);
    out_ = std::move(out.read);
    err_ = std::move(err.read);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  ~Bridge() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Writes everything while draining both outputs, so that no pipe can fill up and stall us.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd fds[] = {{in_.get(), POLLOUT, 0}, {out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
      ASSERT_GT(::poll(fds, 3, kDeadlineMs), 0) << "bridge stopped reading";
      if (fds[0].revents & (POLLERR | POLLHUP)) FAIL() << "bridge closed its input";
      if (fds[0].revents & POLLOUT) {
        const ssize_t written = ::write(in_.get(), bytes.data(), bytes.size());
        ASSERT_GT(written, 0) << "write: " << errno;
        bytes.remove_prefix(static_cast<std::size_t>(written));
      }
      drain(fds[1], out_, out_text_);
      drain(fds[2], err_, err_text_);
    }
  }

  // The next reply line, waiting for it (so it must have been flushed).
  std::optional<std::string> read_line() {
    while (true) {
      const std::size_t end = out_text_.find('\n');
      if (end != std::string::npos) {
        std::string line = out_text_.substr(0, end);
        out_text_.erase(0, end + 1);
        return line;
      }
      pollfd fds[] = {{out_.get(), POLLIN, 0}};
      if (!out_ || ::poll(fds, 1, kDeadlineMs) <= 0) return std::nullopt;
      drain(fds[0], out_, out_text_);
    }
  }

  void close_output() { out_.reset(); }

  // Ends the input and collects everything the bridge wrote until it exits.
  Outcome finish() {
    in_.reset();
    while (out_ || err_) {
      pollfd fds[] = {{out_ ? out_.get() : -1, POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
      if (::poll(fds, 2, kDeadlineMs) <= 0) {
        ADD_FAILURE() << "bridge did not end after its input closed";
        break;
      }
      drain(fds[0], out_, out_text_);
      drain(fds[1], err_, err_text_);
    }
    Outcome outcome{out_text_, err_text_, -1};
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      pid_ = -1;
    }
    return outcome;
  }

 private:
  static void drain(const pollfd& polled, UniqueFd& fd, std::string& text) {
    if (!fd || !(polled.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[65536];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else {
      fd.reset();  // end of file, or an error: either way nothing more will come
    }
  }

  pid_t pid_ = -1;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  std::string out_text_;
  std::string err_text_;
};

constexpr const char* kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

TEST(BridgeProcessTest, ServesLinesUntilInputEnds) {
  testing::TempDir home;
  Bridge bridge(home.path().string());
  const std::string deep(100'000, '[');
  bridge.send(std::string(R"({"jsonrpc":"2.0","id":"a","method":"ping"})") + "\r\n" +  //
              "\n \t\r\n\r\n" +                                                        //
              R"({"method":"notifications/initialized"})" + "\n" +                     //
              R"({"id":1,"method":)" + "\n" +                                          //
              deep + std::string(100'000, ']') + "\n" +                                //
              deep + "\n" +                                                            //
              R"({"id":2,"method":"tools/call","params":{"name":"get_agent"}})" + "\n" +
              R"({"id":3,"method":"ping"})");  // the last line has no line feed
  const Outcome outcome = bridge.finish();
  EXPECT_EQ(outcome.out,
            std::string(R"({"id":"a","jsonrpc":"2.0","result":{}})") + "\n" + kParseError + "\n" +
                kParseError + "\n" + kParseError + "\n" +
                R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Give the agent's id as )"
                R"(\"agentId\".","type":"text"}],"isError":true}})" +
                "\n" + R"({"id":3,"jsonrpc":"2.0","result":{}})" + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(BridgeProcessTest, EmptyInputExitsCleanlyWithoutOutput) {
  testing::TempDir home;
  Bridge bridge(home.path().string());
  const Outcome outcome = bridge.finish();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(BridgeProcessTest, EachReplyIsFlushedBeforeTheNextLineArrives) {
  testing::TempDir home;
  Bridge bridge(home.path().string());
  bridge.send(R"({"id":1,"method":"ping"})"
              "\n");
  EXPECT_EQ(bridge.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  bridge.send(R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
              "\n");
  const std::optional<std::string> reply = bridge.read_line();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << *reply;
  const Outcome outcome = bridge.finish();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(BridgeProcessTest, ClientThatStopsReadingDoesNotKillTheBridge) {
  testing::TempDir home;
  Bridge bridge(home.path().string());
  bridge.close_output();
  for (int i = 0; i < 50; ++i)
    bridge.send(R"({"id":1,"method":"tools/list"})"
                "\n");
  const Outcome outcome = bridge.finish();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0) << "1000 + n means killed by signal n";
}

}  // namespace
}  // namespace lanternfold
