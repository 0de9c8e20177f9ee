// Cancelling a call of MCP 2026-07-28 through the real bridge, with the test playing the
// workspace: a request left unclaimed is withdrawn and never answered, the end of input never
// cuts a call short, and a handshake-era call is not cancelled.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

using nlohmann::json;

json per_request_meta() {
  return test::per_request_meta({{"name", "Desk"}, {"version", "2.0"}});
}

// `pad` bytes in a member of params that nothing reads make the line as long as a test needs.
std::string pause_call(int id, bool per_request, std::size_t pad = 0) {
  json params = {{"name", "pause_agent"}, {"arguments", {{"agentId", "a-1"}}}};
  if (per_request) params["_meta"] = per_request_meta();
  if (pad > 0) params["pad"] = std::string(pad, 'p');
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump() +
         "\n";
}

std::string per_request_list(int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/list"},
              {"params", {{"_meta", per_request_meta()}}}}
             .dump() +
         "\n";
}

// A cancellation whose reason is `size` bytes long.
std::string long_cancel_line(int id, std::size_t size) {
  return json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", std::string(size, 'r')}}}}
             .dump() +
         "\n";
}

// The id of the request the bridge left, once it is in the inbox; nothing when none came.
std::optional<std::string> left_request() {
  const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
  while (std::chrono::steady_clock::now() < give_up) {
    if (const std::vector<std::string> ids = agents::waiting_request_ids(); !ids.empty()) {
      return ids.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

class CallCancelTest : public HomeTest {
 protected:
  ChildProcess start() {
    return start_bridge({{"HOME", home_.path().string()}, {"LANTERNFOLD_KEY", "key-1"}});
  }
};

TEST_F(CallCancelTest, ACancelledUnclaimedCallIsWithdrawnAndNeverAnswered) {
  agents::say_workspace_open();  // open, but nobody claims anything
  ChildProcess bridge = start();
  bridge.send(pause_call(7, true));
  ASSERT_TRUE(left_request()) << "the call never reached the inbox";
  bridge.send(cancel_line(7) + per_request_list(8));
  // One thread: the list is answered only once the call has ended, and it is the next line.
  const std::optional<std::string> reply = bridge.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply).at("id"), 8) << *reply;
  EXPECT_TRUE(entries_of(home_.inbox()).empty());
  const ChildEnding ending = bridge.finish();
  EXPECT_EQ(ending.out, "") << "no reply for the cancelled call, ever";
  EXPECT_EQ(ending.err, "");
  EXPECT_EQ(ending.status, 0);
}

// Whatever the size of either line, within what the bridge holds while a call waits: the queued
// request 8 never reaches the workspace, and the waiting call 7 ends unanswered.
TEST_F(CallCancelTest, ACancellationOfAnySizeDropsAQueuedRequestOfAnySize) {
  constexpr std::size_t kLong = 70 * 1000;  // longer than any one read of the bridge
  constexpr std::size_t kHuge = 1024 * 1024;
  struct Case {
    const char* what;
    std::string meanwhile;  // sent once call 7 is in the inbox
  } cases[] = {
      {"a long queued request, a short cancellation",
       pause_call(8, true, kLong) + cancel_line(8) + cancel_line(7)},
      {"a short queued request, a long cancellation",
       pause_call(8, true) + long_cancel_line(8, kLong) + cancel_line(7)},
      {"both of a megabyte",
       pause_call(8, true, kHuge) + long_cancel_line(8, kHuge) + cancel_line(7)},
      {"the waiting call, cancelled by a long line", long_cancel_line(7, kLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agents::say_workspace_open();  // open, but nobody claims anything
    ChildProcess bridge = start();
    bridge.send(pause_call(7, true));
    ASSERT_TRUE(left_request()) << "the call never reached the inbox";
    bridge.send(c.meanwhile + per_request_list(9));
    const std::optional<std::string> reply = bridge.read_line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply).at("id"), 9) << reply->substr(0, 300);
    EXPECT_TRUE(entries_of(home_.inbox()).empty());
    const ChildEnding ending = bridge.finish();
    EXPECT_TRUE(ending.out.empty()) << ending.out.substr(0, 300);
    EXPECT_EQ(ending.status, 0);
  }
}

// What arrives while the call waits changes nothing about it: the workspace's answer is
// written, then the bridge ends with the input.
TEST_F(CallCancelTest, TheEndOfInputOrACancellationOfAHandshakeCallLetsTheCallFinish) {
  struct Case {
    const char* what;
    bool per_request;
    std::string meanwhile;  // sent once the request is in the inbox; the input is closed after
  } cases[] = {
      {"MCP 2026-07-28, the input ends", true, ""},
      {"handshake era, a cancellation and then the end", false, cancel_line(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    agents::say_workspace_open();
    ChildProcess bridge = start();
    bridge.send(pause_call(7, c.per_request));
    const std::optional<std::string> id = left_request();
    ASSERT_TRUE(id) << "the call never reached the inbox";
    if (!c.meanwhile.empty()) bridge.send(c.meanwhile);
    bridge.close_input();
    ASSERT_TRUE(agents::take_request(*id));
    agents::leave_answer(agents::AiAppAnswer{*id, false, "Paused agent a-1.", nullptr});
    const std::optional<std::string> reply = bridge.read_line();
    ASSERT_TRUE(reply);
    const json envelope = json::parse(*reply);
    EXPECT_EQ(envelope.at("id"), 7);
    EXPECT_EQ(envelope.at("result").at("content").at(0).at("text"), "Paused agent a-1.");
    EXPECT_EQ(envelope.at("result").contains("resultType"), c.per_request);
    const ChildEnding ending = bridge.finish();
    EXPECT_EQ(ending.out, "");
    EXPECT_EQ(ending.status, 0);
  }
}

}  // namespace
}  // namespace lanternfold::test
