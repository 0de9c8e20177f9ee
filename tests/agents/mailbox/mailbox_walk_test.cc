// One mailbox per call: the root is walked from "/" once and every step goes through it, so a
// HOME swapped mid-call changes nothing; the withdrawal's lock wait takes no thread; what an
// earlier version or a hostile mask left is put right; the clean-up visits every folder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/session/forwarding.h"
#include "agents/session/forwarding_times.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::UniqueFd;
using test::entries_of;
using test::mode_of;

constexpr const char* kNothingAsked =
    "Lanternfold did not answer in time, so nothing was asked of it. Ask again in a moment.";
constexpr const char* kTakenNotAnswered =
    "Lanternfold took this request but did not answer in time. Use list_agents to see whether "
    "it was done.";

AiAppRequest request_for(const std::string& id) {
  AiAppRequest request;
  request.id = id;
  request.key = "key-1";
  request.tool = "pause_agent";
  request.arguments = {{"agentId", "a1"}};
  request.sent_at = "2024-05-01T09:30:00Z";
  return request;
}

fs::path mailbox_under(const fs::path& home) {
  return home / "Library/Application Support/Lanternfold/AI Apps";
}

// The ids waiting in the inbox under `home`, looked at directly.
std::vector<std::string> inbox_of(const fs::path& home) {
  return entries_of(mailbox_under(home) / "inbox");
}

// Waits (generously) until a request file lies in the inbox under `home`; its id, or "".
std::string request_landing(const fs::path& home) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string& name : inbox_of(home)) {
      if (name.size() == 37 && name.substr(32) == ".json") return name.substr(0, 32);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

// Points the link `link` at `target` in one rename, as an attacker flipping HOME would.
void swap_link(const fs::path& link, const fs::path& target) {
  const fs::path staged = link.string() + ".new";
  fs::remove(staged);
  fs::create_directory_symlink(target, staged);
  fs::rename(staged, link);
}

ForwardingTimes short_times(std::chrono::milliseconds answer_wait) {
  ForwardingTimes times;
  times.answer_wait = answer_wait;
  times.look_interval = std::chrono::milliseconds(5);
  times.withdraw_lock_wait = std::chrono::milliseconds(100);
  return times;
}

std::future<AiAppAnswer> call_in_background(const ForwardingTimes& times) {
  return std::async(std::launch::async, [times] {
    return forward_tool_call("key-1", {}, "pause_agent", json{{"agentId", "a1"}}, {}, times);
  });
}

// HOME is a link the test flips between two real homes, each with an open workspace.
class SwappedHome : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path first_ = dir_.path() / "first";
  fs::path second_ = dir_.path() / "second";
  fs::path link_ = dir_.path() / "home";
  std::optional<test::ScopedEnv> env_;

  void SetUp() override {
    for (const fs::path& home : {second_, first_}) {
      fs::create_directories(home);
      swap_link(link_, home);
      const test::ScopedEnv real("HOME", home.string());
      say_workspace_open();
    }
    env_.emplace("HOME", link_.string());
  }
};

TEST_F(SwappedHome, AHomeSwappedMidCallChangesNothingTheCallDoesOrSays) {
  // Answered: the answer left in the home the call began in is the one returned.
  {
    std::future<AiAppAnswer> call = call_in_background(short_times(std::chrono::seconds(10)));
    const std::string id = request_landing(first_);
    ASSERT_FALSE(id.empty());
    swap_link(link_, second_);
    const test::ScopedEnv real("HOME", first_.string());
    ASSERT_TRUE(take_request(id));
    leave_answer({id, false, "answered where it was asked", nullptr});
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get().text, "answered where it was asked");
    swap_link(link_, first_);
  }
  // Not answered: the withdrawal removes the request where it was left, so that nothing is
  // carried out after the user heard that nothing was asked.
  {
    std::future<AiAppAnswer> call = call_in_background(short_times(std::chrono::milliseconds(300)));
    ASSERT_FALSE(request_landing(first_).empty());
    swap_link(link_, second_);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(call.get().text, kNothingAsked);
    EXPECT_THAT(inbox_of(first_), ::testing::IsEmpty()) << "left behind in the first home";
    EXPECT_THAT(inbox_of(second_), ::testing::IsEmpty());
  }
}

TEST_F(SwappedHome, AHomeFlippedEveryThirteenMillisecondsNeverMisleadsACall) {
  constexpr const char* kNotOpen =
      "Lanternfold is not open on this computer. Open it, then ask again.";
  fs::remove(mailbox_under(second_) / "open.json");  // a call that looks there hears "not open"
  // The workspace of the first home, on a mailbox opened before the flipping starts.
  std::optional<Mailbox> workspace_mailbox;
  {
    const test::ScopedEnv real("HOME", first_.string());
    workspace_mailbox = open_mailbox(MailboxUse::make);
  }
  ASSERT_TRUE(workspace_mailbox);
  std::atomic<bool> stop{false};
  std::atomic<int> claimed{0};
  std::thread workspace([&] {
    while (!stop) {
      for (const std::string& id : waiting_request_ids(*workspace_mailbox)) {
        if (take_request(*workspace_mailbox, id)) {
          ++claimed;
          leave_answer(*workspace_mailbox, {id, false, "done", nullptr});
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread flipper([&] {
    for (bool to_second = true; !stop; to_second = !to_second) {
      swap_link(link_, to_second ? second_ : first_);
      std::this_thread::sleep_for(std::chrono::milliseconds(13));
    }
  });
  int answered = 0, not_open = 0, misled = 0;
  for (int call = 0; call < 36; ++call) {
    // Spaced so that the calls begin at every phase of the flipping, not only in the fast one.
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    const std::string text = forward_tool_call("key-1", {}, "list_matters", json::object(), {},
                                               short_times(std::chrono::seconds(5)))
                                 .text;
    if (text == "done") {
      ++answered;
    } else if (text == kNotOpen) {
      ++not_open;
    } else {
      ++misled;
      ADD_FAILURE() << text;
    }
  }
  stop = true;
  flipper.join();
  workspace.join();
  EXPECT_EQ(misled, 0);
  EXPECT_EQ(claimed.load(), answered) << "a request was carried out that no call waited for";
  EXPECT_THAT(inbox_of(first_), ::testing::IsEmpty());
  EXPECT_THAT(inbox_of(second_), ::testing::IsEmpty());
  std::cout << "home swap: HOME flipped every 13 ms, 36 calls: " << answered << " answered, "
            << not_open << " began in the home without a workspace (\"not open\"), " << misled
            << " told something untrue, " << claimed.load() - answered
            << " carried out after their call ended\n";
}

TEST(LinkedFolders, ALinkedHomeAndALinkedLibraryKeepWorking) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "Users" / "someone");
  fs::create_directories(dir.path() / "elsewhere" / "Library");
  fs::create_directory_symlink(dir.path() / "Users" / "someone", dir.path() / "home");
  // Library a relative link out of the home, as a user who moved it might leave it.
  fs::create_directory_symlink("../../elsewhere/Library",
                               dir.path() / "Users" / "someone" / "Library");
  const test::ScopedEnv home("HOME", (dir.path() / "home").string());
  const std::string id(32, 'a');
  say_workspace_open();
  EXPECT_TRUE(is_workspace_open(std::chrono::seconds(45)));
  leave_request(request_for(id));
  ASSERT_TRUE(take_request(id));
  leave_answer({id, false, "done", nullptr});
  const std::optional<AiAppAnswer> answer = take_answer(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "done");
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/Library/Application Support/Lanternfold"));
}

// The number of threads and open descriptors of process `pid`, as /proc tells them.
int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int descriptors_of_self() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ContestedWithdrawal, TakesNoThreadAndLeavesNoDescriptor) {
  if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "counting threads needs /proc";
  test::TemporaryHome home;
  const std::string id(32, 'b');
  leave_request(request_for(id));
  // A workspace in the middle of its claim holds the lock, and keeps it past the bound.
  UniqueFd workspace(::open((home.inbox() / (id + ".json")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(workspace);
  ASSERT_EQ(::flock(workspace.get(), LOCK_EX | LOCK_NB), 0);

  // The withdrawal runs in a forked child (one thread, as the bridge) while this process
  // watches its thread count throughout.
  const pid_t child = ::fork();
  if (child == 0) {
    const int before = descriptors_of_self();
    std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look);
    if (!mailbox) ::_exit(3);
    const bool withdrawn = withdraw_request(*mailbox, id, std::chrono::milliseconds(400));
    mailbox.reset();
    if (withdrawn) ::_exit(1);
    ::_exit(descriptors_of_self() == before ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int most_threads = 0;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    most_threads = std::max(most_threads, threads_of(child));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: withdrawn under a held lock; 2: a descriptor left";
  EXPECT_EQ(most_threads, 1);
  EXPECT_EQ(threads_of(::getpid()), 1) << "this test itself runs on one thread";
  EXPECT_THAT(inbox_of(home.path()), ::testing::ElementsAre(id + ".json"));
}

TEST(ContestedWithdrawal, TheFinalWithdrawalKeepsToItsBound) {
  test::TemporaryHome home;
  say_workspace_open();
  ForwardingTimes times = short_times(std::chrono::milliseconds(50));
  std::future<AiAppAnswer> call = call_in_background(times);
  const std::string id = request_landing(home.path());
  ASSERT_FALSE(id.empty());
  // A workspace that hangs in the middle of its claim, holding the lock until the call is over.
  UniqueFd workspace(::open((home.inbox() / (id + ".json")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(workspace);
  ASSERT_EQ(::flock(workspace.get(), LOCK_EX), 0);
  // Far more than the bound, far less than a wait that ignored it.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the withdrawal waited past its bound for the lock";
  EXPECT_EQ(call.get().text, kTakenNotAnswered);
}

// Runs `body` as the user nobody in a fresh HOME of nobody's, with the mask `mask`; 0 on
// success. Skips (returns nothing) when that cannot be set up.
std::optional<int> as_nobody_in_fresh_home(mode_t mask, const std::function<int()>& body) {
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  if (!place) return std::nullopt;
  const std::string base = place->string();
  return test::run_as_nobody([&]() -> int {
    std::string pattern = base + "/lanternfold-nobody-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 90;
    ::setenv("HOME", pattern.c_str(), 1);
    ::umask(mask);
    int result = 91;
    try {
      result = body();
    } catch (...) {
      result = 92;
    }
    ::umask(0);
    std::error_code ignored;
    fs::permissions(pattern, fs::perms::owner_all, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(pattern, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    }
    fs::remove_all(pattern, ignored);
    return result;
  });
}

// One whole exchange through the current HOME; 0 when every step worked and every folder made
// is 0700, else the step that failed.
int whole_exchange() {
  const std::string id(32, 'c');
  say_workspace_open();
  if (!is_workspace_open(std::chrono::seconds(45))) return 10;
  leave_request(request_for(id));
  if (!take_request(id)) return 11;
  leave_answer({id, false, "done", nullptr});
  const std::optional<AiAppAnswer> answer = take_answer(id);
  if (!answer || answer->text != "done") return 12;
  const fs::path home = std::getenv("HOME");
  for (const fs::path& folder : {home / "Library/Application Support/Lanternfold",
                                 mailbox_under(home), mailbox_under(home) / "inbox",
                                 mailbox_under(home) / "outbox", mailbox_under(home) / "taken"}) {
    if (mode_of(folder) != 0700u) return 13;
  }
  return 0;
}

TEST(OrdinaryUser, FoldersMadeUnderAHostileMaskAreUsable) {
  if (!test::is_root()) GTEST_SKIP() << "running as the user nobody needs root";
  // As root the mask does not matter; as an ordinary user a folder made 0000 or 0300 could not
  // even be opened, had its mode not been set after it was made.
  for (const mode_t mask : {0477, 0777}) {
    SCOPED_TRACE(mask);
    const std::optional<int> status = as_nobody_in_fresh_home(mask, [] {
      // Library and Application Support as the system makes them.
      const fs::path home = std::getenv("HOME");
      if (::mkdir((home / "Library").c_str(), 0700) != 0) return 20;
      if (::chmod((home / "Library").c_str(), 0700) != 0) return 21;
      return whole_exchange();
    });
    if (!status) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
    EXPECT_EQ(*status, 0);
  }
}

TEST(OrdinaryUser, AMailboxMadeUnderALooseMaskByAnEarlierVersionWorksAfterTheRepair) {
  if (!test::is_root()) GTEST_SKIP() << "running as the user nobody needs root";
  for (const mode_t loose : {0775, 0777}) {
    SCOPED_TRACE(loose);
    const std::optional<int> status = as_nobody_in_fresh_home(022, [loose] {
      const fs::path home = std::getenv("HOME");
      const fs::path support = home / "Library/Application Support";
      fs::create_directories(support);
      fs::permissions(home / "Library", fs::perms::owner_all);
      fs::permissions(support, fs::perms::owner_all);
      // What an earlier version made under umask 002 or 000.
      for (const fs::path& folder :
           {support / "Lanternfold", mailbox_under(home), mailbox_under(home) / "inbox",
            mailbox_under(home) / "outbox", mailbox_under(home) / "taken"}) {
        if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), loose) != 0) return 30;
      }
      return whole_exchange();
    });
    if (!status) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
    EXPECT_EQ(*status, 0);
  }
}

TEST(Acl, AGrantedWriteOnTheWayIsRefusedAndOnTheUsersOwnFolderTakenAway) {
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setfacl is not installed (Debian package acl)";
  }
  test::TemporaryHome home;
  say_workspace_open();
  const fs::path library = home.path() / "Library";
  const fs::path lanternfold = home.mailbox().parent_path();
  const auto grant = [](const fs::path& folder) {
    return std::system(("setfacl -m u:65534:rwx '" + folder.string() + "' 2>/dev/null").c_str());
  };
  if (grant(lanternfold) != 0) GTEST_SKIP() << "this file system keeps no POSIX ACLs";
  // The user's own folder: the repair sets the mode, and with it the ACL mask, to none.
  EXPECT_TRUE(is_workspace_open(std::chrono::seconds(45)));
  EXPECT_EQ(mode_of(lanternfold), 0700u);

  // A folder on the way is only judged: refused, and left as it is.
  ASSERT_EQ(grant(library), 0);
  try {
    open_mailbox(MailboxUse::look);
    ADD_FAILURE() << "a folder others may write was used";
  } catch (const platform::FolderRefused& refused) {
    EXPECT_THAT(refused.what(), ::testing::HasSubstr("other users may change it"));
  }
  EXPECT_EQ(mode_of(library) & 070, 070u);
}

// A default ACL, Linux's inherit-only entries, only passes on to what is made inside: no grant
// on the folder itself. An access entry that is one is named, who and which rights, where the
// walk refused its folder.
TEST(Acl, AnInheritOnlyEntryGrantsNothingAndARefusedEntryIsNamed) {
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setfacl is not installed (Debian package acl)";
  }
  test::TemporaryHome home;
  say_workspace_open();
  const fs::path library = home.path() / "Library";
  const auto set = [](const std::string& how, const fs::path& folder) {
    return std::system(("setfacl " + how + " '" + folder.string() + "' 2>/dev/null").c_str());
  };
  if (set("-d -m u:65534:rwx", library) != 0) {
    GTEST_SKIP() << "this file system keeps no POSIX ACLs";
  }
  ASSERT_EQ(set("-d -m u:65534:rwx", home.mailbox().parent_path()), 0);
  EXPECT_TRUE(is_workspace_open(std::chrono::seconds(45)));
  const std::vector<platform::FolderVisit> passed = inspect_mailbox(home.path(), ::geteuid());
  ASSERT_FALSE(passed.empty());
  for (const platform::FolderVisit& visit : passed) {
    EXPECT_EQ(visit.verdict.verdict, platform::Verdict::ok) << visit.path;
    EXPECT_EQ(visit.facts.acl_entry, "") << visit.path;
  }

  ASSERT_EQ(set("-m u:65534:rwx", library), 0);
  const std::vector<platform::FolderVisit> refused = inspect_mailbox(home.path(), ::geteuid());
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().path, library);
  EXPECT_EQ(reason_text(refused.back().verdict), "other users may change it");
  EXPECT_TRUE(refused.back().facts.acl_lets_others_write);
  EXPECT_EQ(refused.back().facts.acl_entry, "user:65534:rwx");
  say_workspace_closed();
}

TEST(CleanUp, EveryFolderIsVisitedBeforeTheFirstRefusalIsReported) {
  test::TemporaryHome home;
  const std::string id(32, 'd');
  const fs::path old_request = home.inbox() / (id + ".json");
  const fs::path old_claim = home.taken() / (id + ".json");
  ASSERT_TRUE(test::write_file(old_request, "{}"));
  ASSERT_TRUE(test::write_file(old_claim, "{}"));
  ASSERT_TRUE(test::age_file(old_request, 1000));
  ASSERT_TRUE(test::age_file(old_claim, 1000));
  test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), home.outbox());
  EXPECT_THROW(discard_stale_answers(std::chrono::seconds(100)), platform::FolderRefused);
  EXPECT_FALSE(fs::exists(old_request));
  EXPECT_FALSE(fs::exists(old_claim));
  EXPECT_TRUE(fs::is_symlink(home.outbox()));
}

TEST(CleanUp, RemovalNeverLeavesTheFileSystemItStartedOn) {
  if (!test::is_root()) GTEST_SKIP() << "mounting a file system needs root";
  test::TemporaryHome home;
  const std::string id(32, 'e');
  const fs::path request_folder = home.inbox() / (id + ".json");
  const fs::path mount_point = request_folder / "mounted";
  fs::create_directories(mount_point);
  if (::mount("lanternfold-test", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted here";
  }
  ASSERT_TRUE(test::write_file(mount_point / "precious", "keep"));
  EXPECT_FALSE(take_request(id)) << "a folder is no request";
  EXPECT_EQ(test::read_file(mount_point / "precious"), "keep");
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace lanternfold::agents
