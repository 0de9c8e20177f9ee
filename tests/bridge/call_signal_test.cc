// The real bridge ended by its client while a call waits for the workspace: the request it
// left is withdrawn and the bridge ends by that very signal, unless its launcher had the
// signal ignored.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mailbox/mailbox.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_matters"}})"
    "\n";

class CallSignalTest : public HomeTest {
 protected:
  // The workspace counts as open (this test process is its pid) but never claims anything.
  void SetUp() override { agents::say_workspace_open(); }

  Environment environment() const {
    return {{"HOME", home_.path().string()}, {"LANTERNFOLD_KEY", "k"}};
  }

  // The ids in the inbox once the bridge's request has landed there; empty if it never did.
  std::vector<std::string> request_left() const {
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> ids = agents::waiting_request_ids();
      if (!ids.empty()) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
};

TEST_F(CallSignalTest, ASignalWhileTheCallWaitsWithdrawsItsRequestAndEndsTheBridgeByIt) {
  // SIGQUIT ends with a core by default: none is wanted from a test.
  const struct rlimit no_core { 0, 0 };
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  int withdrawn = 0;
  int ended_by_it = 0;
  std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU};
#ifdef SIGRTMIN
  signals.push_back(SIGRTMIN);
#endif
  for (const int signal : signals) {
    SCOPED_TRACE(signal);
    ChildProcess bridge = start_bridge(environment());
    bridge.send(kCall);
    ASSERT_EQ(request_left().size(), 1u);
    ASSERT_TRUE(bridge.signal(signal));
    const ChildEnding ending = bridge.finish();
    EXPECT_EQ(ending.status, 128 + signal);
    EXPECT_EQ(ending.out, "");
    EXPECT_EQ(ending.err, "");
    const bool gone = agents::waiting_request_ids().empty();
    EXPECT_TRUE(gone) << "the workspace would still carry out the aborted call";
    withdrawn += gone;
    ended_by_it += ending.status == 128 + signal;
  }
  std::cout << "crash: bridge sent " << signals.size() << " ending signals mid-call (SIGTERM, "
            << "SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGRTMIN): "
            << withdrawn << " requests withdrawn, " << ended_by_it
            << " bridges ended by the signal\n";
}

TEST_F(CallSignalTest, ASignalIgnoredAtStartLeavesTheCallWaitingForItsAnswer) {
  // As nohup leaves SIGHUP, here for SIGTERM.
  ChildProcess bridge(LANTERNFOLD_TEST_LAUNCHER,
                      {"--ignore", std::to_string(SIGTERM), "--", LANTERNFOLD_BRIDGE_BINARY},
                      environment());
  bridge.send(kCall);
  const std::vector<std::string> ids = request_left();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(bridge.signal(SIGTERM));

  // Answer as the workspace would: the bridge, still waiting, passes the answer on.
  std::optional<agents::AiAppRequest> request = agents::take_request(ids[0]);
  ASSERT_TRUE(request);
  agents::AiAppAnswer answer;
  answer.request_id = request->id;
  answer.text = "answered after SIGTERM";
  answer.data = nullptr;
  agents::leave_answer(answer);
  const std::optional<std::string> reply = bridge.read_line();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("answered after SIGTERM"), std::string::npos) << *reply;

  const ChildEnding ending = bridge.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
}

}  // namespace
}  // namespace lanternfold::test
