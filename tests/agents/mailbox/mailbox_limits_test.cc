// The mailbox at its limits: a lock held too long, an age limit too large to hold, records too
// large for their reader, and an answer file that cannot be parsed, seen again and again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"
#include "agents/session/forwarding_times.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::UniqueFd;
using test::entries_of;

const std::string kId = "0123456789abcdef0123456789abcdef";

AiAppRequest request_with(const std::string& agent_id) {
  AiAppRequest request;
  request.id = kId;
  request.key = "key-1";
  request.tool = "get_agent";
  request.arguments = {{"agentId", agent_id}};
  return request;
}

// The request's agentId made as long as it takes for its file to be exactly `size` bytes.
AiAppRequest request_of_size(std::size_t size) {
  const std::size_t bare = json_text(request_to_json(request_with(""))).size();
  return request_with(std::string(size - bare, 'a'));
}

class MailboxLimits : public test::HomeTest {};

TEST_F(MailboxLimits, WithdrawalGivesUpOnALockHeldPastItsBound) {
  leave_request(request_with("a-1"));
  const fs::path file = home_.inbox() / (kId + ".json");
  UniqueFd holder(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  // Held and never let go: the bound ends the wait, and a lock held that long counts as a claim.
  auto withdrawal = std::async(std::launch::async,
                               [] { return withdraw_request(kId, std::chrono::milliseconds(50)); });
  ASSERT_EQ(withdrawal.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the withdrawal waited past its bound";
  EXPECT_FALSE(withdrawal.get());
  EXPECT_TRUE(fs::exists(file)) << "a request that may be claimed is not deleted";

  // A wait given up leaves no lock behind once the holder lets go: the claim goes through.
  holder.reset();
  std::optional<AiAppRequest> claimed;
  for (int look = 0; look < 1000 && !claimed; ++look) {
    claimed = take_request(kId);
    if (!claimed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(claimed.has_value());
}

TEST_F(MailboxLimits, ALockWaitTooLongToHoldStillWaitsForTheLock) {
  leave_request(request_with("a-1"));
  const fs::path file = home_.inbox() / (kId + ".json");
  UniqueFd holder(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto withdrawal = std::async(
      std::launch::async, [] { return withdraw_request(kId, std::chrono::milliseconds::max()); });
  EXPECT_EQ(withdrawal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the withdrawal did not wait";
  holder.reset();
  EXPECT_TRUE(withdrawal.get());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(MailboxLimits, AnAgeLimitTooLargeToHoldRemovesNothing) {
  const fs::path old_answer = home_.outbox() / (kId + ".json");
  const fs::path old_request = home_.inbox() / (kId + ".json");
  ASSERT_TRUE(test::write_file(old_answer, "{}"));
  ASSERT_TRUE(test::write_file(old_request, "{}"));
  ASSERT_TRUE(test::age_file(old_answer, 3600));
  ASSERT_TRUE(test::age_file(old_request, 3600));
  for (const std::chrono::seconds limit :
       {std::chrono::seconds(std::numeric_limits<std::int64_t>::max()),
        std::chrono::seconds(std::int64_t{300} * 366 * 24 * 3600)}) {
    SCOPED_TRACE(limit.count());
    discard_stale_answers(limit);
    EXPECT_TRUE(fs::exists(old_answer));
    EXPECT_TRUE(fs::exists(old_request));
  }
  discard_stale_answers(std::chrono::seconds(60));  // a limit that holds still works
  EXPECT_FALSE(fs::exists(old_answer));
  EXPECT_FALSE(fs::exists(old_request));
}

TEST_F(MailboxLimits, ARequestTooLargeForTheWorkspaceIsNotLeft) {
  leave_request(request_of_size(65'536));  // exactly what the workspace reads
  ASSERT_EQ(entries_of(home_.inbox()), std::vector<std::string>{kId + ".json"});
  ASSERT_TRUE(take_request(kId).has_value());

  try {
    leave_request(request_of_size(65'537));
    ADD_FAILURE() << "no exception";
  } catch (const RequestTooLarge& error) {
    EXPECT_STREQ(error.what(),
                 "This request is too large for Lanternfold, so nothing was asked of it.");
  }
  EXPECT_TRUE(entries_of(home_.inbox()).empty());
}

TEST_F(MailboxLimits, TheBridgeAnswersATooLargeCallAtOnceAsAnError) {
  say_workspace_open();
  ForwardingTimes times;
  times.answer_wait = std::chrono::seconds(60);  // an answer wait would fail the test's deadline
  auto call = std::async(std::launch::async, [&times] {
    return forward_tool_call("key-1", {}, "get_agent", json{{"agentId", std::string(70'000, 'a')}},
                             {}, times);
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const AiAppAnswer answer = call.get();
  EXPECT_TRUE(answer.is_refused);
  EXPECT_EQ(answer.text, "This request is too large for Lanternfold, so nothing was asked of it.");
  EXPECT_TRUE(entries_of(home_.inbox()).empty());
}

TEST_F(MailboxLimits, AnAnswerTooLargeForABridgeIsNotLeft) {
  AiAppAnswer answer{kId, false, "", nullptr};
  const std::size_t bare = json_text(answer_to_json(answer)).size();
  answer.text = std::string(8'388'608 - bare, 'a');
  leave_answer(answer);  // exactly what a bridge reads
  ASSERT_TRUE(take_answer(kId).has_value());

  answer.text.push_back('a');
  try {
    leave_answer(answer);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "This answer is too large for an AI app to collect (more than 8 MiB), so it was "
                 "not left.");
  }
  EXPECT_TRUE(entries_of(home_.outbox()).empty());
}

TEST_F(MailboxLimits, AnAnswerFileThatCannotBeParsedIsNotParsedAgainUntilItChanges) {
  const fs::path file = home_.outbox() / (kId + ".json");
  const std::string good = json_text(answer_to_json({kId, false, "done", nullptr}));
  std::string bad = good;
  bad.back() = ']';  // same length, not JSON
  ASSERT_TRUE(test::write_file(file, bad));

  UnreadableAnswerFile unreadable;
  EXPECT_FALSE(take_answer(kId, unreadable));
  EXPECT_GE(unreadable.size, 0) << "the file is noted";
  EXPECT_TRUE(fs::exists(file)) << "it stays in place";

  // The same file, size and time with other bytes in it: not read again, so not seen.
  const fs::file_time_type written = fs::last_write_time(file);
  {
    UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(writer.get(), good.data(), good.size(), 0),
              static_cast<ssize_t>(good.size()));
  }
  fs::last_write_time(file, written);
  EXPECT_FALSE(take_answer(kId, unreadable));

  // Changed, it is read again only once its spacing has passed, and each spacing doubles the
  // last, so a bad answer rewritten in a loop is not parsed at every look.
  ASSERT_TRUE(test::age_file(file, 10));
  EXPECT_FALSE(take_answer(kId, unreadable)) << "changed, but within its spacing";
  const std::chrono::milliseconds first = unreadable.spacing;
  EXPECT_GT(first.count(), 0);
  unreadable.parse_again_at = {};  // as if the spacing had passed
  const std::optional<AiAppAnswer> answer = take_answer(kId, unreadable);
  ASSERT_TRUE(answer.has_value()) << "a good answer that replaced it is taken";
  EXPECT_EQ(answer->text, "done");

  UnreadableAnswerFile changing;
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(test::write_file(file, bad + std::string(static_cast<std::size_t>(round), ' ')));
    changing.parse_again_at = {};
    EXPECT_FALSE(take_answer(kId, changing));
    if (round > 0) {
      EXPECT_EQ(changing.spacing, first * (1 << round));
    }
  }
}

}  // namespace
}  // namespace lanternfold::agents
