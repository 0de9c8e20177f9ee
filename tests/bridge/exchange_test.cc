// The real bridge binary as a child process, talking JSON-RPC over pipes, while this process
// plays the workspace application on the same mailbox. The time-out cases run as unit tests of
// forwarding with short waits; one real 20-second wait here proves the bridge is wired to them.
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "platform/installation.h"
#include "tests/bridge/exchange_bridge.h"
#include "tests/support/kit.h"

namespace lanternfold::agents::exchange {
namespace {

TEST_F(ExchangeTest, ACallIsAnsweredByTheWorkspace) {
  say_workspace_open();
  Bridge bridge(home_.path(), "key-1");
  bridge.send({{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", "2025-06-18"},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "Desk"}, {"version", "2.0"}}}}}});
  ASSERT_TRUE(bridge.reply().has_value());
  // With the scheduling hint Gemini CLI adds to every call, which never reaches the workspace.
  bridge.send(tool_call(2, "list_agents", {{"matterId", "m-7"}, {"wait_for_previous", true}}));

  const std::optional<std::string> id = first_waiting_request();
  ASSERT_TRUE(id.has_value());
  const std::optional<AiAppRequest> request = take_request(*id);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->key, "key-1");
  EXPECT_EQ(request->tool, "list_agents");
  EXPECT_EQ(request->arguments, json({{"matterId", "m-7"}}));
  EXPECT_EQ(request->client_name, "Desk");
  EXPECT_EQ(request->client_version, "2.0");
  // The bridge's parent is this test program, which no trusted signer signed: only its path
  // is known.
  EXPECT_EQ(request->caller.path, platform::executable_path().string());
  EXPECT_EQ(request->caller.signer, "");
  EXPECT_FALSE(request->caller.is_signer_verified);

  const json data = {{"agents", json::array({{{"id", "a-1"}, {"name", "Docket watch"}}})}};
  leave_answer({*id, false, "One agent: Docket watch.", data});

  const std::optional<json> reply = bridge.reply();
  expect_tool_text(reply, "One agent: Docket watch.", false);
  EXPECT_EQ((*reply)["id"], 2);
  EXPECT_EQ((*reply)["result"]["structuredContent"], data);
  EXPECT_THAT(test::entries_of(outbox()), ::testing::IsEmpty());
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(ExchangeTest, RefusalsLeaveTheMailboxUntouched) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool workspace_open;
    const char* text;
  };
  const Case cases[] = {
      {"no key, workspace closed", std::nullopt, false, kNoKey},
      {"empty key, workspace open", "", true, kNoKey},
      {"key, workspace closed", "key-1", false, kNotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.workspace_open) {
      say_workspace_open();
    } else {
      say_workspace_closed();
    }
    Bridge bridge(home_.path(), c.key);
    bridge.send(tool_call(7, "get_agent", {{"agentId", "a-1"}}));
    expect_tool_text(bridge.reply(), c.text, true);
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_FALSE(fs::exists(inbox()));
  }
}

TEST_F(ExchangeTest, ARequestNobodyClaimsIsWithdrawn) {
  say_workspace_open();
  Bridge bridge(home_.path(), "key-1");
  bridge.send(tool_call(3, "get_agent", {{"agentId", "a-1"}}));
  ASSERT_TRUE(first_waiting_request().has_value());

  expect_tool_text(bridge.reply(kPastTheWait), kNothingAsked, true);
  EXPECT_THAT(test::entries_of(inbox()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace lanternfold::agents::exchange
