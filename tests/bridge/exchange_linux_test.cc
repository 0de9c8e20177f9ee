// The contest for a request's lock between the real bridge, past its wait, and this process
// playing a claiming workspace. Linux-only: /proc/locks shows when the bridge waits for a lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox.h"
#include "platform/unique_fd.h"
#include "tests/bridge/exchange_bridge.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::agents::exchange {
namespace {

using lanternfold::platform::UniqueFd;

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
}  // namespace lanternfold::agents::exchange
