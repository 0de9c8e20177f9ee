#include "agents/session/forwarding.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "agents/session/forwarding_times.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using lanternfold::platform::UniqueFd;
using nlohmann::json;
using test::ScopedEnv;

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

// A refusal of the bridge's own: no request id, no data.
void expect_refusal(const AiAppAnswer& answer, const std::string& text) {
  EXPECT_EQ(answer, (AiAppAnswer{"", true, text, nullptr}));
}

AiAppCaller signed_caller() {
  return {"/Applications/Desk.app/Contents/MacOS/Desk", "Developer ID Application: Example",
          "TEAM123456", "com.example.desk", true};
}

// Sets TZ and makes the C library take it up, and again when restoring it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string zone) {
    env_.emplace("TZ", std::move(zone));
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

class ForwardingTest : public test::HomeTest {};

TEST_F(ForwardingTest, NoKeyRefusesBeforeLookingAtTheMailbox) {
  struct Case {
    const char* name;
    bool workspace_open;
    bool home_set;
  };
  for (const Case& c : {Case{"workspace open", true, true}, Case{"workspace closed", false, true},
                        Case{"no HOME to find a mailbox in", false, false}}) {
    SCOPED_TRACE(c.name);
    if (c.workspace_open) say_workspace_open();
    std::optional<ScopedEnv> no_home;
    if (!c.home_set) no_home.emplace("HOME", std::nullopt);

    expect_refusal(forward_tool_call("", signed_caller(), "list_matters", json::object(), {}),
                   kNoKey);

    no_home.reset();
    EXPECT_THAT(test::entries_of(home_.inbox()), ::testing::IsEmpty());
    say_workspace_closed();
  }
}

TEST_F(ForwardingTest, WorkspaceNotOpenRefusesAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> age;  // nothing: no open record at all
    std::int64_t pid;
  };
  const Case cases[] = {
      {"no open record", std::nullopt, ::getpid()},
      {"record older than 45 seconds", 46, ::getpid()},
      {"record of a process that has ended", 0, test::ended_process_id()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    say_workspace_closed();
    if (c.age) home_.write_open_record(test::now_seconds() - *c.age, c.pid);

    expect_refusal(forward_tool_call("key-1", signed_caller(), "list_matters", json::object(), {}),
                   kNotOpen);
    EXPECT_THAT(test::entries_of(home_.inbox()), ::testing::IsEmpty());
  }
}

TEST_F(ForwardingTest, LeavesTheWholeCallAndReturnsTheAnswerUnchanged) {
  // Far from UTC, so that a local time stamp would show.
  ScopedTimeZone far_from_utc("LFT-14");  // POSIX form: UTC+14, no zone files needed
  say_workspace_open();
  const json arguments = {{"matterId", "m-7"}, {"limit", 5}, {"active", true}};
  struct Case {
    const char* name;
    McpClient client;
  };
  for (const Case& c :
       {Case{"before initialize", {}}, Case{"after initialize", {"Desk", "1.4.2"}}}) {
    SCOPED_TRACE(c.name);
    AiAppAnswer prepared;
    prepared.is_refused = true;
    prepared.text = "Matter m-7 is not shared with this app.";
    prepared.data = {{"matterId", "m-7"}};

    // The workspace thread notes the request it claimed; read once the call has returned.
    std::mutex claimed_mutex;
    std::optional<AiAppRequest> claimed;
    std::optional<AiAppAnswer> answer;
    const std::int64_t before = test::now_seconds();
    {
      test::AnsweringWorkspace workspace([&](const AiAppRequest& request) {
        std::lock_guard lock(claimed_mutex);
        claimed = request;
        return prepared;
      });
      answer = forward_tool_call("key-1", signed_caller(), "list_agents", arguments, c.client);
    }
    const std::int64_t after = test::now_seconds();
    std::lock_guard lock(claimed_mutex);
    ASSERT_TRUE(claimed.has_value());

    AiAppRequest expected;
    expected.id = claimed->id;
    expected.key = "key-1";
    expected.tool = "list_agents";
    expected.arguments = arguments;
    expected.client_name = c.client.name;
    expected.client_version = c.client.version;
    expected.caller = signed_caller();
    expected.sent_at = claimed->sent_at;
    EXPECT_EQ(*claimed, expected);
    EXPECT_THAT(claimed->sent_at,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    const std::optional<std::int64_t> sent = seconds_of(claimed->sent_at);
    ASSERT_TRUE(sent.has_value());
    EXPECT_GE(*sent, before);
    EXPECT_LE(*sent, after);

    AiAppAnswer returned = prepared;
    returned.request_id = claimed->id;
    EXPECT_EQ(answer, returned);
    EXPECT_THAT(test::entries_of(home_.outbox()), ::testing::IsEmpty());
  }
  say_workspace_closed();
}

// What asking again cannot cure is told at once, with the way out, and nothing is left behind.
TEST_F(ForwardingTest, WhatAskingAgainCannotCureIsToldAtOnceWithTheWayOut) {
  constexpr const char* kHomeUnusable =
      "Lanternfold could not find your home folder, so nothing was asked of it. In this app's "
      "setup for Lanternfold, add HOME to \"env\" with the full path of your home folder, then "
      "restart the app.";
  constexpr const char* kFolderRefused =
      "Lanternfold could not use its folders on this computer safely, so nothing was asked of "
      "it. Run lanternfold-doctor in Terminal to see which folder and how to fix it, or ask "
      "whoever manages this computer.";
  struct Case {
    const char* label;
    std::function<void(const test::TemporaryHome&)> spoil;
    bool replace_home;
    std::optional<std::string> home;  // with replace_home: HOME during the call, or unset
    const char* sentence;
  } cases[] = {
      {"HOME unset", {}, true, std::nullopt, kHomeUnusable},
      {"HOME empty", {}, true, "", kHomeUnusable},
      {"HOME relative", {}, true, "Users/someone", kHomeUnusable},
      {"a file in place of the inbox",
       [](const test::TemporaryHome& home) { test::write_file(home.inbox(), "in the way"); }, false,
       std::nullopt, kFolderRefused},
      {"a link in place of the outbox",
       [](const test::TemporaryHome& home) {
         fs::create_directory_symlink(home.path(), home.outbox());
       },
       false, std::nullopt, kFolderRefused},
      {"a link in place of taken",
       [](const test::TemporaryHome& home) {
         fs::create_directory_symlink(home.path(), home.taken());
       },
       false, std::nullopt, kFolderRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const test::TemporaryHome home;
    say_workspace_open();
    if (c.spoil) c.spoil(home);
    std::optional<ScopedEnv> env;
    if (c.replace_home) env.emplace("HOME", c.home);
    // The whole wait is long: a refused outbox must not be found only at its end.
    ForwardingTimes times;
    times.answer_wait = std::chrono::hours(1);
    expect_refusal(
        forward_tool_call("key-1", signed_caller(), "list_matters", json::object(), {}, times),
        c.sentence);
    env.reset();
    const fs::path inbox = home.inbox();
    if (fs::is_directory(inbox)) {
      EXPECT_THAT(test::entries_of(inbox), ::testing::IsEmpty());
    }
  }
}

// Waits short enough for the time-out cases to run in a fraction of a second. The withdrawal
// may wait long for a lock, so that a test holding one decides when it ends.
ForwardingTimes short_times() {
  ForwardingTimes times;
  times.answer_wait = std::chrono::milliseconds(50);
  times.look_interval = std::chrono::milliseconds(5);
  times.withdraw_lock_wait = std::chrono::seconds(10);
  return times;
}

// One call forwarded on its own thread with short waits, as the bridge's line loop makes it.
class PendingCall {
 public:
  explicit PendingCall(ForwardingTimes times = short_times())
      : times_(times), result_(std::async(std::launch::async, [times] {
          return forward_tool_call("key-1", signed_caller(), "get_agent", json{{"agentId", "a-1"}},
                                   {}, times);
        })) {}

  // The id of the request once it is in the inbox (the moment is noted), or nothing.
  std::optional<std::string> request_id() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::vector<std::string> ids = waiting_request_ids(); !ids.empty()) {
        seen_at_ = std::chrono::steady_clock::now();
        return ids.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // Returns once the call has stopped looking for its answer and gone on to withdraw, with room
  // for a slow machine; true when it is still there (it has not returned).
  bool is_withdrawing() {
    const auto past_the_wait =
        seen_at_ + times_.answer_wait + times_.look_interval + std::chrono::milliseconds(100);
    return result_.wait_until(past_the_wait) == std::future_status::timeout;
  }

  AiAppAnswer answer() { return result_.get(); }

 private:
  ForwardingTimes times_;
  std::future<AiAppAnswer> result_;
  std::chrono::steady_clock::time_point seen_at_;
};

// Opens and locks the request's inbox file the way a claiming workspace does.
UniqueFd lock_request(const std::string& id) {
  const fs::path file = ai_apps_directory() / "inbox" / (id + ".json");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

TEST_F(ForwardingTest, ARequestNobodyClaimsIsWithdrawn) {
  say_workspace_open();
  PendingCall call;
  ASSERT_TRUE(call.request_id().has_value());

  expect_refusal(call.answer(), kNothingAsked);
  EXPECT_THAT(test::entries_of(home_.inbox()), ::testing::IsEmpty());
}

TEST_F(ForwardingTest, AClaimedRequestWithoutAnswerIsReportedAsTaken) {
  say_workspace_open();
  PendingCall call;
  const std::optional<std::string> id = call.request_id();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(take_request(*id).has_value());

  expect_refusal(call.answer(), kTakenNotAnswered);
  // The call has given up on this request: an answer that comes now stays for the clean-up.
  leave_answer({*id, false, "Paused.", nullptr});
  EXPECT_THAT(test::entries_of(home_.outbox()), ::testing::ElementsAre(*id + ".json"));
}

TEST_F(ForwardingTest, AnAnswerThatLandsDuringTheWithdrawalIsCollected) {
  say_workspace_open();
  PendingCall call;
  const std::optional<std::string> id = call.request_id();
  ASSERT_TRUE(id.has_value());
  UniqueFd lock = lock_request(*id);
  ASSERT_TRUE(lock);

  // The call has stopped looking and waits for our lock; we claim and answer before letting go.
  ASSERT_TRUE(call.is_withdrawing());
  const fs::path taken = home_.taken() / (*id + ".json");
  fs::create_directories(taken.parent_path());
  fs::rename(home_.inbox() / (*id + ".json"), taken);
  fs::remove(taken);
  leave_answer({*id, false, "Agent a-1 is running.", nullptr});
  lock.reset();

  const AiAppAnswer answer = call.answer();
  EXPECT_EQ(answer.request_id, *id);
  EXPECT_FALSE(answer.is_refused);
  EXPECT_EQ(answer.text, "Agent a-1 is running.");
  EXPECT_THAT(test::entries_of(home_.outbox()), ::testing::IsEmpty());
}

TEST_F(ForwardingTest, AWaitTooLongForTheClockStillWaitsForTheAnswer) {
  say_workspace_open();
  // Held in the clock's nanoseconds, this wait would wrap negative and end before any look.
  ForwardingTimes times = short_times();
  times.answer_wait = std::chrono::milliseconds::max();
  const test::AnsweringWorkspace workspace([](const AiAppRequest& request) {
    return AiAppAnswer{request.id, false, "Agent a-1 is running.", nullptr};
  });
  const AiAppAnswer answer =
      forward_tool_call("key-1", signed_caller(), "get_agent", json{{"agentId", "a-1"}}, {}, times);
  EXPECT_FALSE(answer.is_refused);
  EXPECT_EQ(answer.text, "Agent a-1 is running.");
}

TEST_F(ForwardingTest, ClaimAndWithdrawalRacingSettleOnce) {
  say_workspace_open();
  // Either side may win each round; whichever does, the user is told which.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PendingCall call;
    const std::optional<std::string> id = call.request_id();
    ASSERT_TRUE(id.has_value());
    UniqueFd lock = lock_request(*id);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(call.is_withdrawing());

    // Let go and claim at once: the call, already waiting for the lock, races the claim.
    lock.reset();
    const bool claimed = take_request(*id).has_value();

    expect_refusal(call.answer(), claimed ? kTakenNotAnswered : kNothingAsked);
    EXPECT_THAT(test::entries_of(home_.inbox()), ::testing::IsEmpty());
  }
}

// A cancellation read from the input while the call waits ends the wait at once, however long
// the wait: unclaimed, the request is withdrawn; claimed, the workspace may still do it, and
// the call says so. The workspace here is the input's own look, so that the order is certain.
TEST_F(ForwardingTest, ACancelledCallEndsItsWaitAndWithdrawsAnUnclaimedRequest) {
  for (const bool claim_first : {false, true}) {
    SCOPED_TRACE(claim_first ? "claimed before the cancellation" : "unclaimed");
    const test::TemporaryHome home;
    say_workspace_open();
    ForwardingTimes times;
    times.answer_wait = std::chrono::hours(1);
    int looks = 0;
    CallInput input;
    input.look = [&] {
      ++looks;
      const std::vector<std::string> waiting = waiting_request_ids();
      if (claim_first && !waiting.empty()) {
        EXPECT_TRUE(take_request(waiting.front()));
      }
      // Only once the request was left: a cancellation before that is the session's to act on.
      return InputSeen{!waiting.empty() || claim_first, -1};
    };
    const AiAppAnswer answer = forward_tool_call("key-1", signed_caller(), "pause_agent",
                                                 json{{"agentId", "a-1"}}, {}, times, input);
    EXPECT_EQ(looks, 1) << "looked at before the outbox, at the first look";
    expect_refusal(answer, claim_first
                               ? "This call was cancelled after Lanternfold took it. Use "
                                 "list_agents to see whether it was done."
                               : "This call was cancelled before Lanternfold took it, so nothing "
                                 "was asked of it.");
    EXPECT_THAT(test::entries_of(home.inbox()), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace lanternfold::agents
