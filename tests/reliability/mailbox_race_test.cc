// Two claimers against sixteen bridges on one mailbox, all separate processes: every request
// must end claimed exactly once or withdrawn exactly once, and nothing may stay behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

namespace fs = std::filesystem;

constexpr int kBridges = 16;
constexpr int kClaimers = 2;
constexpr int kRequestsPerBridge = 1250;
constexpr auto kDeadline = std::chrono::seconds(150);

// One bridge: leaves its requests and withdraws some of them at random moments (some at once,
// some later), then withdraws whatever it still has out when it is done, as a bridge does at
// its time-out. Reports "L id" per request left and "W id" / "F id" per withdrawal that
// succeeded / found the request claimed.
int run_bridge(int number, const fs::path& report_path) {
  std::ofstream report(report_path);
  std::mt19937_64 random(std::random_device{}() ^ (static_cast<unsigned>(number) << 20));
  std::vector<std::string> out;
  auto withdraw = [&report](const std::string& id) {
    report << (agents::withdraw_request(id) ? "W " : "F ") << id << '\n';
  };
  try {
    for (int i = 0; i < kRequestsPerBridge; ++i) {
      agents::AiAppRequest request;
      request.id = agents::new_request_id();
      request.key = "race";
      request.tool = "list_matters";
      request.sent_at = "2024-05-01T09:30:00Z";
      agents::leave_request(request);
      report << "L " << request.id << '\n';
      out.push_back(request.id);
      switch (random() % 4) {
        case 0:  // at once, racing the claimers' next listing
          withdraw(out.back());
          out.pop_back();
          break;
        case 1: {  // one left earlier, whichever
          std::size_t pick = random() % out.size();
          std::swap(out[pick], out.back());
          withdraw(out.back());
          out.pop_back();
          break;
        }
        default:
          if (random() % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
          break;
      }
    }
    for (const std::string& id : out) withdraw(id);
  } catch (const std::exception& error) {
    report << "E " << error.what() << '\n';
    return 3;
  }
  return report.good() ? 0 : 4;
}

bool is_stop_requested(int stop_descriptor) {
  pollfd poll_entry{stop_descriptor, POLLIN, 0};
  return ::poll(&poll_entry, 1, 0) > 0;  // readable or hung up: the parent closed its end
}

// One claimer: lists and claims as fast as it can until told to stop and the inbox is empty.
// Reports "C id" per claim, "X id" for a claim whose content is not the request left.
int run_claimer(const fs::path& report_path, int stop_descriptor) {
  std::ofstream report(report_path);
  try {
    while (true) {
      bool stop = is_stop_requested(stop_descriptor);
      std::vector<std::string> ids = agents::waiting_request_ids();
      for (const std::string& id : ids) {
        if (std::optional<agents::AiAppRequest> request = agents::take_request(id)) {
          bool whole = request->id == id && request->key == "race";
          report << (whole ? "C " : "X ") << id << '\n';
        }
      }
      if (stop && ids.empty()) break;
    }
  } catch (const std::exception& error) {
    report << "E " << error.what() << '\n';
    return 3;
  }
  return report.good() ? 0 : 4;
}

// Waits for every pid until the deadline; kills what is still running after it.
bool wait_all(std::vector<pid_t>& pids, std::chrono::steady_clock::time_point deadline,
              int& failures) {
  bool in_time = true;
  for (pid_t& pid : pids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        in_time = false;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    pid = -1;
  }
  return in_time;
}

TEST(MailboxRace, EveryRequestIsClaimedExactlyOnceOrWithdrawnExactlyOnce) {
  TemporaryHome home;
  const fs::path reports = home.path() / "reports";
  fs::create_directories(reports);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;

  int stop_pipe[2];
  ASSERT_EQ(::pipe(stop_pipe), 0);
  platform::UniqueFd stop_read(stop_pipe[0]);
  platform::UniqueFd stop_write(stop_pipe[1]);

  std::vector<pid_t> claimers;
  for (int i = 0; i < kClaimers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      stop_write.reset();
      ::_exit(run_claimer(reports / ("claimer-" + std::to_string(i)), stop_read.get()));
    }
    claimers.push_back(pid);
  }
  std::vector<pid_t> bridges;
  for (int i = 0; i < kBridges; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(run_bridge(i, reports / ("bridge-" + std::to_string(i))));
    bridges.push_back(pid);
  }
  int failures = 0;
  bool bridges_in_time = wait_all(bridges, deadline, failures);
  stop_write.reset();
  bool claimers_in_time = wait_all(claimers, deadline, failures);
  EXPECT_TRUE(bridges_in_time && claimers_in_time) << "the race did not end within its bound";
  EXPECT_EQ(failures, 0) << "a process failed; its report ends with E and the error";

  // Tally what each side says it did with each request.
  struct Fate {
    int left = 0, claimed = 0, withdrawn = 0, lost_withdrawals = 0, mangled = 0;
  };
  std::map<std::string, Fate> fates;
  std::size_t errors = 0;
  for (const auto& entry : fs::directory_iterator(reports)) {
    std::ifstream report(entry.path());
    std::string tag, id;
    while (report >> tag >> id) {
      Fate& fate = fates[id];
      if (tag == "L") ++fate.left;
      if (tag == "C") ++fate.claimed;
      if (tag == "W") ++fate.withdrawn;
      if (tag == "F") ++fate.lost_withdrawals;
      if (tag == "X") ++fate.mangled;
      if (tag == "E") ++errors;
    }
  }
  std::size_t requests = 0, claimed = 0, withdrawn = 0, contested = 0, lost = 0, doubled = 0,
              strangers = 0;
  for (const auto& [id, fate] : fates) {
    if (fate.left != 1) {
      ++strangers;  // claimed or withdrawn without having been left, or left twice
      continue;
    }
    ++requests;
    int ends = fate.claimed + fate.withdrawn + fate.mangled;
    if (ends == 0) ++lost;
    if (ends > 1) ++doubled;
    claimed += fate.claimed;
    withdrawn += fate.withdrawn;
    contested += fate.lost_withdrawals;
  }
  const fs::path mailbox = agents::ai_apps_directory();
  std::size_t left_behind = entries_of(mailbox / "inbox").size() +
                            entries_of(mailbox / "taken").size() +
                            entries_of(mailbox / "outbox").size();

  std::cout << "race: " << requests << " requests, " << kClaimers << " claimers, " << kBridges
            << " bridges, " << claimed << " claimed, " << withdrawn << " withdrawn, " << contested
            << " withdrawals too late, " << lost << " lost, " << doubled << " doubled, "
            << left_behind << " left\n";
  EXPECT_EQ(requests, static_cast<std::size_t>(kBridges * kRequestsPerBridge));
  EXPECT_EQ(strangers, 0u);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(left_behind, 0u);
  std::size_t mangled = 0;
  for (const auto& [id, fate] : fates) mangled += fate.mangled;
  EXPECT_EQ(mangled, 0u) << "a claimed request did not read back as the one left";
}

}  // namespace
}  // namespace lanternfold::test
