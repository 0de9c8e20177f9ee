// Who the bridge names as its caller when it really runs under a process tree: through a
// shell, under a launcher at a path that is not UTF-8, and the process facts it rests on.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "agents/session/caller_identity.h"
#include "platform/installation.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string own_executable() {
  return fs::read_symlink("/proc/self/exe").string();
}

// Single quotes for /bin/sh: nothing inside them is special but a quote itself.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

// The arguments of /bin/sh that run the bridge; "; true" keeps the shell from replacing itself
// with the bridge, so that the shell stays its parent.
std::vector<std::string> sh_running_the_bridge() {
  return {"-c", shell_quoted(LANTERNFOLD_BRIDGE_BINARY) + "; true"};
}

class CallerProcessTest : public test::HomeTest {
 protected:
  // Runs `program` with `args` (which start the bridge somewhere below), makes one tool call
  // and gives the caller that the request it left carries; nothing when no request came.
  std::optional<AiAppCaller> caller_in_request(const std::string& program,
                                               const std::vector<std::string>& args) {
    say_workspace_open();
    test::ChildProcess launcher(program, args,
                                {{"HOME", home_.path().string()}, {"LANTERNFOLD_KEY", "key-1"}});
    launcher.send(json({{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "list_matters"}, {"arguments", json::object()}}}})
                      .dump() +
                  "\n");
    std::optional<AiAppRequest> request;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!request && std::chrono::steady_clock::now() < give_up) {
      for (const std::string& id : waiting_request_ids()) {
        if ((request = take_request(id))) break;
      }
      if (!request) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!request) return std::nullopt;
    leave_answer({request->id, false, "No Matters.", json::object()});
    EXPECT_TRUE(launcher.read_line().has_value()) << launcher.standard_error();
    EXPECT_EQ(launcher.finish().status, 0);
    return request->caller;
  }
};

TEST_F(CallerProcessTest, ARequestNamesTheProgramThatRanTheShell) {
  const std::optional<AiAppCaller> caller = caller_in_request("/bin/sh", sh_running_the_bridge());
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->path, own_executable());
  EXPECT_EQ(caller->signer, "");
  EXPECT_EQ(caller->team_id, "");
  EXPECT_EQ(caller->signing_id, "");
  EXPECT_FALSE(caller->is_signer_verified);
}

// A launcher outside the system's folders is a caller even under a launcher's name; its path
// is matched as it is and carried printable (the record must stay valid JSON).
TEST_F(CallerProcessTest, ALauncherWhosePathIsNotUtf8IsCarriedPrintable) {
  const test::TempDir place;
  const fs::path folder = fs::canonical(place.path()) / "Caf\xE9";
  fs::create_directory(folder);
  const fs::path launcher = folder / "timeout";
  fs::copy_file("/usr/bin/timeout", launcher);
  fs::permissions(launcher, fs::perms::owner_all);
  std::vector<std::string> args = {"60", "/bin/sh"};
  for (std::string& arg : sh_running_the_bridge()) args.push_back(std::move(arg));

  const std::optional<AiAppCaller> caller = caller_in_request(launcher.string(), args);
  ASSERT_TRUE(caller.has_value());
  const std::string printable =
      (fs::canonical(place.path()) / "Caf\xEF\xBF\xBD" / "timeout").string();
  EXPECT_EQ(caller->path, printable);
}

// Runs `body` in a forked child of this test program and gives what it returned; the child
// always ends with _exit.
std::string from_child(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const std::string text = body();
    [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return text;
}

// With no code-signing service the record names the launching program and nothing else;
// the parent here is this test program, which is no intermediary however it was started.
TEST(IdentifyCaller, NamesTheLaunchingProgram) {
  const std::string seen = from_child([] {
    const AiAppCaller caller = identify_caller();
    const bool rest_empty = caller.signer.empty() && caller.team_id.empty() &&
                            caller.signing_id.empty() && !caller.is_signer_verified;
    return rest_empty ? caller.path : "fields beyond the path: " + caller.signer;
  });
  EXPECT_EQ(seen, own_executable());
}

// The command name is the process's own to choose: one that looks like the fields after it
// must not be taken for them.
TEST(ProcessParentId, ReadsPastACommandNameWithParentheses) {
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::prctl(PR_SET_NAME, "x) S 1 (y) Z 7");
    [[maybe_unused]] const ssize_t written = ::write(ready[1], "r", 1);
    char ignored;
    [[maybe_unused]] const ssize_t got = ::read(hold[0], &ignored, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char ready_byte = 0;
  ASSERT_EQ(::read(ready[0], &ready_byte, 1), 1);
  EXPECT_EQ(platform::process_parent_id(child), ::getpid());
  EXPECT_EQ(platform::process_parent_id(::getpid()), ::getppid());
  EXPECT_EQ(platform::process_parent_id(test::ended_process_id()), std::nullopt);
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace lanternfold::agents
