// The workspace stand-in as a child process, driven from the bridge's side of the mailbox.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "agents/mailbox/records.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using test::TemporaryHome;

// Asks take_answer every 20 ms until an answer comes or the limit has passed, and gives nothing in
// the second case. The steady clock keeps a change of the computer's time from stretching or
// cutting the wait.
std::optional<AiAppAnswer> answer_within(const std::string& id, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<AiAppAnswer> answer = take_answer(id)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A request with a new id and the present as its sending time, so two requests of one test cannot
// be taken for each other. Tests change further fields before they hand it to leave_request.
AiAppRequest fresh_request(const std::string& key) {
  AiAppRequest request;
  request.id = new_request_id();
  request.key = key;
  request.tool = "list_matters";
  request.sent_at = timestamp_of(test::now_seconds());
  return request;
}

TEST(WorkspaceStandin, AnswersWithTheSampleAndRefusesAnotherKey) {
  TemporaryHome home;
  test::ChildProcess standin = test::start_standin({"--home", home.path().string()}, "right-key");
  ASSERT_TRUE(test::standin_became_ready(standin));

  struct Case {
    const char* name;
    const char* key;
    bool is_refused;
    const char* text_start;
  };
  for (const Case& c :
       {Case{"the key it was given", "right-key", false, "Lanternfold shares 2 Matters"},
        Case{"another key", "wrong-key", true,
             "Lanternfold does not recognise this app's connection key"}}) {
    SCOPED_TRACE(c.name);
    const AiAppRequest request = fresh_request(c.key);
    leave_request(request);
    const std::optional<AiAppAnswer> answer = answer_within(request.id, std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->request_id, request.id);
    EXPECT_EQ(answer->is_refused, c.is_refused);
    EXPECT_THAT(answer->text, ::testing::StartsWith(c.text_start));
  }
}

TEST(WorkspaceStandin, ARequestAmongJunkInAQuietInboxIsAnswered) {
  TemporaryHome home;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(test::write_file(home.inbox() / ("junk-" + std::to_string(i)), "junk"));
  }
  // Quiet for a minute: the stand-in's first listing sees all there is and stops listing.
  ASSERT_TRUE(test::age_file(home.inbox(), 60));
  test::ChildProcess standin = test::start_standin({"--home", home.path().string()}, "key");
  ASSERT_TRUE(test::standin_became_ready(standin));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const AiAppRequest request = fresh_request("key");
  leave_request(request);
  const std::optional<AiAppAnswer> answer = answer_within(request.id, std::chrono::seconds(5));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->is_refused);
}

TEST(WorkspaceStandin, VerboseLinesShowClientTextEscaped) {
  TemporaryHome home;
  test::ChildProcess standin =
      test::start_standin({"--home", home.path().string(), "--verbose"}, "key");
  ASSERT_TRUE(test::standin_became_ready(standin));

  AiAppRequest request = fresh_request("key");
  request.tool = "get_agent";
  request.arguments = {{"agentId", "a\x1b]0;x\x07\xc2\x9b"}};
  request.client_name = "Desk\x1b[2J";
  leave_request(request);
  ASSERT_TRUE(answer_within(request.id, std::chrono::seconds(10)).has_value());

  ASSERT_TRUE(standin.signal(SIGTERM));
  const test::ChildEnding ending = standin.finish();
  EXPECT_EQ(ending.status, 0);
  // Compares the whole of standard error, so an extra line of any kind fails the test as well.
  EXPECT_EQ(ending.err,
            "get_agent {\"agentId\":\"a\\\\u001b]0;x\\\\u0007\\u009b\"} from Desk\\x1b[2J -> "
            "refused: Lanternfold has no agent \"a\\x1b]0;x\\x07\\u009b\" that this app may "
            "see.\n");
}

TEST(WorkspaceStandin, StopsOnSignalAndSaysItIsClosed) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // A fresh home for each signal, so a record left by the first round cannot hide or fake the
    // result of the second.
    TemporaryHome home;
    test::ChildProcess standin = test::start_standin({"--home", home.path().string()}, "key");
    ASSERT_TRUE(test::standin_became_ready(standin));
    EXPECT_TRUE(fs::exists(home.open_record()));
    ASSERT_TRUE(standin.signal(signal));
    EXPECT_EQ(standin.finish().status, 0);
    EXPECT_FALSE(fs::exists(home.open_record()));
  }
}

TEST(WorkspaceStandin, DoesNotOpenWithoutKeyOrWithAnUnusableSample) {
  struct Case {
    const char* name;
    const char* sample;  // nullptr: the committed sample
    std::vector<std::string> args;
    const char* key;
    // 2 stands for options that were refused, 1 for options that were fine with a sample that
    // cannot be used.
    int exit_status;
  };
  const Case cases[] = {
      {"no key", nullptr, {}, "", 2},
      {"a key on the command line", nullptr, {"--key", "key"}, "", 2},
      {"sample that is not JSON", "{\"matters\": [", {}, "key", 1},
      {"agent of an unknown Matter",
       R"({"matters": [{"id": "m1", "name": "One", "shared": true}],
           "agents": [{"id": "a1", "matterId": "m2", "name": "A", "kind": "custom",
                       "state": "watching", "schedule": "manual"}]})",
       {},
       "key",
       1},
      {"agent of an unknown state",
       R"({"matters": [{"id": "m1", "name": "One", "shared": true}],
           "agents": [{"id": "a1", "matterId": "m1", "name": "A", "kind": "custom",
                       "state": "asleep", "schedule": "manual"}]})",
       {},
       "key",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryHome home;
    std::vector<std::string> args = {"--home", home.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The sample goes into the case's own temporary home. Without one, no --sample is passed at
    // all.
    if (c.sample != nullptr) {
      const fs::path sample = home.path() / "sample.json";
      ASSERT_TRUE(test::write_file(sample, c.sample));
      args.insert(args.end(), {"--sample", sample.string()});
    }
    test::ChildProcess standin = test::start_standin(args, c.key);
    EXPECT_FALSE(test::standin_became_ready(standin));
    EXPECT_EQ(standin.finish().status, c.exit_status);
    EXPECT_FALSE(fs::exists(home.open_record()));
  }
}

}  // namespace
}  // namespace lanternfold::agents
