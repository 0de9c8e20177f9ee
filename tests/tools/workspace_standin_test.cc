// The workspace stand-in as a child process, driven from the bridge's side of the mailbox.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mailbox.h"
#include "agents/records.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace {

namespace agents = lanternfold::agents;
using lanternfold::platform::UniqueFd;
using lanternfold::testing::ScopedEnv;
using lanternfold::testing::TempDir;

std::filesystem::path open_record(const std::filesystem::path& home) {
  return home / "Library/Application Support/Lanternfold/AI Apps/open.json";
}

std::string timestamp_in(std::chrono::seconds offset) {
  std::time_t when =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A stand-in child process. start() gives nothing when it did not say it was ready; then
// exit_status holds how it ended.
struct Standin {
  pid_t pid = -1;
  int exit_status = -1;

  bool start(const std::vector<std::string>& args, const std::string& key) {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(write_end.get(), STDOUT_FILENO);
      std::vector<char*> argv = {const_cast<char*>(LANTERNFOLD_STANDIN_BINARY)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      std::string key_variable = "LANTERNFOLD_KEY=" + key;
      char* envp[] = {key_variable.data(), nullptr};
      ::execve(argv[0], argv.data(), key.empty() ? envp + 1 : envp);
      ::_exit(127);
    }
    write_end.reset();
    std::string seen;
    char buffer[256];
    ssize_t count;
    while ((count = ::read(read_end.get(), buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<std::size_t>(count));
      if (seen.rfind("ready", 0) == 0 && seen.find('\n') != std::string::npos) return true;
    }
    wait();  // it ended (closed its output) without getting ready
    return false;
  }

  int stop(int signal = SIGTERM) {
    if (pid > 0 && exit_status == -1) ::kill(pid, signal);
    return wait();
  }

  int wait() {
    int status = 0;
    if (pid > 0 && exit_status == -1 && ::waitpid(pid, &status, 0) == pid)
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status;
  }

  ~Standin() { stop(SIGKILL); }
};

std::optional<agents::AiAppAnswer> answer_within(const std::string& id,
                                                 std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<agents::AiAppAnswer> answer = agents::take_answer(id)) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(WorkspaceStandin, RefusesRequestsWithAnotherKeyOrTooOldOrTooNew) {
  TempDir home;
  ScopedEnv home_variable("HOME", home.path().string());
  Standin standin;
  ASSERT_TRUE(standin.start({"--home", home.path().string()}, "right-key"));

  struct Case {
    const char* name;
    std::string key;
    std::chrono::seconds sent;
    bool is_refused;
    const char* text_start;
  };
  const Case cases[] = {
      {"fresh", "right-key", std::chrono::seconds(0), false, "Lanternfold shares 2 Matters"},
      {"another key", "wrong-key", std::chrono::seconds(0), true,
       "Lanternfold does not recognise this app's connection key"},
      {"a key that only starts alike", "right-key-2", std::chrono::seconds(0), true,
       "Lanternfold does not recognise"},
      {"sent two minutes ago", "right-key", std::chrono::seconds(-120), true,
       "Lanternfold received this request too late"},
      {"dated two minutes ahead", "right-key", std::chrono::seconds(120), true,
       "Lanternfold received this request too late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agents::AiAppRequest request;
    request.id = agents::new_request_id();
    request.key = c.key;
    request.tool = "list_matters";
    request.sent_at = timestamp_in(c.sent);
    agents::leave_request(request);
    std::optional<agents::AiAppAnswer> answer = answer_within(request.id, std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->request_id, request.id);
    EXPECT_EQ(answer->is_refused, c.is_refused);
    EXPECT_EQ(answer->text.rfind(c.text_start, 0), 0u) << answer->text;
    EXPECT_EQ(answer->data.is_object(), !c.is_refused);
  }
}

TEST(WorkspaceStandin, StopsOnSignalAndSaysItIsClosed) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir home;
    Standin standin;
    ASSERT_TRUE(standin.start({"--home", home.path().string()}, "key"));
    EXPECT_TRUE(std::filesystem::exists(open_record(home.path())));
    EXPECT_EQ(standin.stop(signal), 0);
    EXPECT_FALSE(std::filesystem::exists(open_record(home.path())));
  }
}

TEST(WorkspaceStandin, DoesNotOpenWithoutKeyOrWithAnUnusableSample) {
  struct Case {
    const char* name;
    const char* sample;  // nullptr: the committed sample
    const char* key;
    int exit_status;
  };
  const Case cases[] = {
      {"no key", nullptr, "", 2},
      {"sample that is not JSON", "{\"matters\": [", "key", 1},
      {"agent of an unknown Matter",
       R"({"matters": [{"id": "m1", "name": "One", "shared": true}],
           "agents": [{"id": "a1", "matterId": "m2", "name": "A", "kind": "custom",
                       "state": "watching", "schedule": "manual"}]})",
       "key", 1},
      {"agent of an unknown state",
       R"({"matters": [{"id": "m1", "name": "One", "shared": true}],
           "agents": [{"id": "a1", "matterId": "m1", "name": "A", "kind": "custom",
                       "state": "asleep", "schedule": "manual"}]})",
       "key", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::vector<std::string> args = {"--home", home.path().string()};
    if (c.sample != nullptr) {
      std::filesystem::path sample = home.path() / "sample.json";
      std::ofstream(sample) << c.sample;
      args.insert(args.end(), {"--sample", sample.string()});
    }
    Standin standin;
    EXPECT_FALSE(standin.start(args, c.key));
    EXPECT_EQ(standin.exit_status, c.exit_status);
    EXPECT_FALSE(std::filesystem::exists(open_record(home.path())));
  }
}

}  // namespace
