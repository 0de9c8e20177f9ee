// The real bridge binary as a child process, talking JSON-RPC over pipes, while this process
// plays the workspace application on the same mailbox.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using lanternfold::platform::UniqueFd;
using nlohmann::json;
using std::chrono::seconds;

constexpr const char* kNoKey =
    "This Lanternfold connection has no key. In Lanternfold, choose the firm's name, then AI "
    "apps, and copy this app's setup.";
constexpr const char* kNotOpen =
    "Lanternfold is not open on this computer. Open it, then ask again.";
constexpr const char* kNothingAsked =
    "Lanternfold did not answer in time, so nothing was asked of it. Ask again in a moment.";
constexpr const char* kTakenNotAnswered =
    "Lanternfold took this request but did not answer in time. Use list_agents to see whether "
    "it was done.";

// Longer than the bridge's 20-second wait, with room for a loaded machine.
constexpr seconds kPastTheWait{60};

// One bridge process, spoken to in JSON-RPC lines.
class Bridge {
 public:
  Bridge(const fs::path& home, std::optional<std::string> key)
      : process_(test::start_bridge(environment(home, key))) {}

  pid_t pid() const { return process_.pid(); }

  void send(const json& message) { process_.send(message.dump() + "\n"); }

  // The next reply line, parsed; nothing when none came in time or the output ended.
  std::optional<json> reply(seconds timeout = seconds(10)) {
    const std::optional<std::string> line = process_.read_line(timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  // Ends the input and returns the exit status.
  int finish() { return process_.finish().status; }

 private:
  static test::Environment environment(const fs::path& home,
                                       const std::optional<std::string>& key) {
    test::Environment result = {{"HOME", home.string()}};
    if (key) result["LANTERNFOLD_KEY"] = *key;
    return result;
  }

  test::ChildProcess process_;
};

json tool_call(int id, const std::string& tool, const json& arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", arguments}}}};
}

// The text and the error flag of a tool-call reply.
void expect_tool_text(const std::optional<json>& reply, const std::string& text, bool is_error) {
  ASSERT_TRUE(reply.has_value()) << "no reply from the bridge";
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  const json& result = (*reply)["result"];
  EXPECT_EQ(result["content"], json::array({{{"type", "text"}, {"text", text}}}));
  EXPECT_EQ(result["isError"], is_error);
}

// The id of the first request that turns up in the inbox, or nothing after ten seconds.
std::optional<std::string> first_waiting_request() {
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::vector<std::string> ids = waiting_request_ids(); !ids.empty()) return ids.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

class ExchangeTest : public test::HomeTest {
 protected:
  fs::path inbox() const { return home_.inbox(); }
  fs::path outbox() const { return home_.outbox(); }
};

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
  bridge.send(tool_call(2, "list_agents", {{"matterId", "m-7"}}));

  const std::optional<std::string> id = first_waiting_request();
  ASSERT_TRUE(id.has_value());
  const std::optional<AiAppRequest> request = take_request(*id);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->key, "key-1");
  EXPECT_EQ(request->tool, "list_agents");
  EXPECT_EQ(request->arguments, json({{"matterId", "m-7"}}));
  EXPECT_EQ(request->client_name, "Desk");
  EXPECT_EQ(request->client_version, "2.0");
  // The bridge's parent is this test program; on Linux nothing but its path is known.
  EXPECT_EQ(request->caller.path, fs::read_symlink("/proc/self/exe").string());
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

TEST_F(ExchangeTest, AClaimedRequestWithoutAnswerIsReportedAsTaken) {
  say_workspace_open();
  Bridge bridge(home_.path(), "key-1");
  bridge.send(tool_call(4, "pause_agent", {{"agentId", "a-1"}}));
  const std::optional<std::string> id = first_waiting_request();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(take_request(*id).has_value());

  expect_tool_text(bridge.reply(kPastTheWait), kTakenNotAnswered, true);

  // The bridge has given up on this request: an answer that comes now is not collected.
  leave_answer({*id, false, "Paused.", nullptr});
  bridge.send({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "ping"}});
  ASSERT_TRUE(bridge.reply().has_value());
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_THAT(test::entries_of(outbox()), ::testing::ElementsAre(*id + ".json"));
}

// Locks the request's inbox file the way a claiming workspace does, and holds the lock until
// the bridge, past its wait, blocks on it to withdraw; nothing when either did not happen.
UniqueFd hold_lock_until_the_bridge_waits(const Bridge& bridge, const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 ||
      !test::waits_for_flock(bridge.pid(), status.st_ino, kPastTheWait)) {
    return UniqueFd();
  }
  return fd;
}

TEST_F(ExchangeTest, AnAnswerThatBeatsTheWithdrawalIsCollected) {
  say_workspace_open();
  Bridge bridge(home_.path(), "key-1");
  bridge.send(tool_call(6, "get_agent", {{"agentId", "a-1"}}));
  const std::optional<std::string> id = first_waiting_request();
  ASSERT_TRUE(id.has_value());
  const fs::path file = inbox() / (*id + ".json");
  // Past its wait, the bridge blocks on our lock; we claim and answer before letting go.
  UniqueFd lock = hold_lock_until_the_bridge_waits(bridge, file);
  ASSERT_TRUE(lock);
  fs::create_directories(ai_apps_directory() / "taken");
  fs::rename(file, ai_apps_directory() / "taken" / file.filename());
  fs::remove(ai_apps_directory() / "taken" / file.filename());
  leave_answer({*id, false, "Agent a-1 is running.", nullptr});
  lock.reset();

  expect_tool_text(bridge.reply(), "Agent a-1 is running.", false);
  EXPECT_THAT(test::entries_of(outbox()), ::testing::IsEmpty());
}

TEST_F(ExchangeTest, ClaimAndWithdrawalRacingSettleOnce) {
  say_workspace_open();
  Bridge bridge(home_.path(), "key-1");
  bridge.send(tool_call(8, "get_agent", {{"agentId", "a-1"}}));
  const std::optional<std::string> id = first_waiting_request();
  ASSERT_TRUE(id.has_value());
  UniqueFd lock = hold_lock_until_the_bridge_waits(bridge, inbox() / (*id + ".json"));
  ASSERT_TRUE(lock);

  // Let go and claim at once: the bridge, already waiting for the lock, races the claim.
  lock.reset();
  const bool claimed = take_request(*id).has_value();

  const std::optional<json> reply = bridge.reply();
  expect_tool_text(reply, claimed ? kTakenNotAnswered : kNothingAsked, true);
  EXPECT_THAT(test::entries_of(inbox()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace lanternfold::agents
