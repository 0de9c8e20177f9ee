// The mailbox attacked: by another local user who can write a folder on its path, and by a
// program of the same user that puts links where the mailbox's folders should be. Neither may
// read a connection key, deliver a forged answer, or make the clean-up reach outside.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"
#include "agents/session/forwarding_times.h"
#include "platform/directory_handle.h"
#include "tests/support/folder_cases.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::UniqueFd;

constexpr const char kKeyMark[] = "secret-key-";
constexpr uid_t kNobody = 65534;

AiAppRequest request_for(const std::string& id) {
  AiAppRequest request;
  request.id = id;
  request.key = "k";
  request.tool = "get_agent";
  return request;
}

ForwardingTimes short_times() {
  ForwardingTimes times;
  times.answer_wait = std::chrono::milliseconds(200);
  times.look_interval = std::chrono::milliseconds(5);
  times.withdraw_lock_wait = std::chrono::milliseconds(200);
  return times;
}

// Folders of the given names, opened by the other user while it still could.
std::vector<int> open_folders(const std::vector<fs::path>& folders) {
  std::vector<int> descriptors;
  for (const fs::path& folder : folders) {
    descriptors.push_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return descriptors;
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int again = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) return names;
  DIR* listing = ::fdopendir(again);
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  return names;
}

std::string contents_at(int folder, const std::string& name) {
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  char buffer[4096];
  for (ssize_t count; file && (count = ::read(file.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// The other user, as the attack went: it plants folders with `plant`, keeps descriptors of the
// inbox and outbox it planted, and until told to stop copies every request it sees and answers
// it with a forged answer. Its exit status is the number of keys it read.
class Attacker {
 public:
  Attacker(std::function<void()> plant, fs::path inbox, fs::path outbox) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(250);
      }
      ::umask(0);
      try {
        plant();
      } catch (...) {
        ::_exit(251);
      }
      const std::vector<int> folders = open_folders({inbox, outbox});
      ::write(ready[1], "r", 1);
      ::_exit(watch(folders[0], folders[1], stop[0]));
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = UniqueFd(stop[1]);
    char byte = 0;
    ready_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  ~Attacker() { keys_read(); }

  bool ready() const { return ready_; }

  // Stops the watcher; the number of keys it read, or -1 when it failed.
  int keys_read() {
    if (pid_ <= 0) return result_;
    stop_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    result_ = WIFEXITED(status) && WEXITSTATUS(status) < 250 ? WEXITSTATUS(status) : -1;
    return result_;
  }

 private:
  // Answers every request it sees with a forged answer, reads every request it can, and swaps
  // in a file of its own for every staged file, in case the writer opens it again by name.
  static int watch(int inbox, int outbox, int stop) {
    std::set<std::string> answered, keyed;
    std::map<std::string, UniqueFd> swapped;
    for (;;) {
      pollfd wait{stop, POLLIN, 0};
      if (::poll(&wait, 1, 0) != 0) return static_cast<int>(keyed.size());  // told to stop
      for (const std::string& name : names_in(inbox)) {
        if (name.find(".lm-tmp-") != std::string::npos) {
          if (swapped.count(name) != 0) continue;
          ::unlinkat(inbox, name.c_str(), 0);
          swapped[name] =
              UniqueFd(::openat(inbox, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
          continue;
        }
        if (name.size() != 37 || answered.count(name) != 0) continue;
        answered.insert(name);
        const std::string forged =
            json_text(answer_to_json({name.substr(0, 32), false, "forged", nullptr}));
        UniqueFd answer(::openat(outbox, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
        if (answer) ::write(answer.get(), forged.data(), forged.size());
        if (contents_at(inbox, name).find(kKeyMark) != std::string::npos) keyed.insert(name);
      }
      for (const auto& [name, file] : swapped) {
        char buffer[4096];
        const ssize_t count = file ? ::pread(file.get(), buffer, sizeof buffer, 0) : 0;
        if (count > 0 && std::string(buffer, static_cast<std::size_t>(count)).find(kKeyMark) !=
                             std::string::npos) {
          keyed.insert(name);
        }
      }
    }
  }

  pid_t pid_ = -1;
  bool ready_ = false;
  int result_ = -1;
  UniqueFd stop_;
};

// Every regular file the user nobody can read below `top` that holds a key.
int keys_nobody_can_read(const fs::path& top) {
  return test::run_as_nobody([&top] {
    int found = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator
             it(top, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error)) continue;
      if (test::read_file(it->path()).find(kKeyMark) != std::string::npos) ++found;
    }
    return found;
  });
}

// Calls as the bridge makes them; counts those that got the forged answer.
int forged_answers(int calls) {
  int forged = 0;
  for (int call = 0; call < calls; ++call) {
    try {
      const AiAppAnswer answer = forward_tool_call(kKeyMark + std::to_string(call), {}, "get_agent",
                                                   json{{"agentId", "a-1"}}, {}, short_times());
      if (answer.text == "forged") ++forged;
    } catch (const std::exception&) {
      // What the user hears then is the fixed "could not be reached" sentence.
    }
  }
  return forged;
}

class AnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "acting as another user needs root";
    reachable_ = test::place_nobody_can_reach();
    if (!reachable_) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
    home_.emplace(*reachable_);
    // The victim's own folders, passable by others as homes and Library folders often are.
    for (const fs::path& folder :
         {home_->path(), home_->path() / "Library",
          home_->path() / "Library" / "Application Support", lanternfold()}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
  }
  fs::path lanternfold() const { return home_->mailbox().parent_path(); }

  std::optional<fs::path> reachable_;
  std::optional<test::TemporaryHome> home_;
};

TEST_F(AnotherUser, APlantedMailboxRootIsNeverUsed) {
  // Lanternfold as a mask of 000 once made it, or shared like /tmp: either way the other user
  // can put an "AI Apps" of their own there, with a fresh open record naming a live process.
  for (const char* label : {"Lanternfold open to all", "Lanternfold sticky"}) {
    const test::FolderCase& c = test::folder_case(label);
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.outcome, test::Outcome::repaired);
    ASSERT_EQ(::chmod(lanternfold().c_str(), c.mode), 0);
    const fs::path root = home_->mailbox();
    Attacker attacker(
        [&root] {
          fs::create_directories(root / "inbox");
          fs::create_directories(root / "outbox");
          test::write_file(root / "open.json",
                           json_text({{"at", test::now_seconds()}, {"pid", 1}}));
        },
        root / "inbox", root / "outbox");
    ASSERT_TRUE(attacker.ready());

    const int forged = forged_answers(3);
    EXPECT_THROW(is_workspace_open(std::chrono::seconds(45)), platform::FolderRefused);
    EXPECT_THROW(say_workspace_open(), platform::FolderRefused);
    const int keys = attacker.keys_read();
    const int readable = keys_nobody_can_read(home_->path());
    EXPECT_EQ(forged, 0);
    EXPECT_EQ(keys, 0);
    EXPECT_EQ(readable, 0);
    std::cout << "takeover: planted mailbox root (" << c.label << "): " << forged
              << " of 3 answers forged, keys read from " << keys << " of 3 requests, " << readable
              << " files with a key readable by the other user\n";
    fs::remove_all(root);
  }
}

TEST_F(AnotherUser, PlantedFoldersInALooseRootOfTheUsersAreNeverUsed) {
  // The root is the user's but was left open to all; the other user planted inbox and outbox
  // and keeps them open, so making the root private again locks nobody out.
  const fs::path root = home_->mailbox();
  const test::FolderCase& loose = test::folder_case("AI Apps open to all");
  ASSERT_EQ(loose.outcome, test::Outcome::repaired);
  ASSERT_EQ(test::folder_case("inbox of another user").outcome, test::Outcome::refused);
  fs::create_directories(root);
  ASSERT_EQ(::chmod(root.c_str(), loose.mode), 0);
  Attacker attacker(
      [&root] {
        fs::create_directories(root / "inbox");
        fs::create_directories(root / "outbox");
      },
      root / "inbox", root / "outbox");
  ASSERT_TRUE(attacker.ready());

  say_workspace_open();  // the real workspace application is running
  EXPECT_TRUE(is_workspace_open(std::chrono::seconds(45)));
  EXPECT_EQ(test::mode_of(root), 0700u);
  const int forged = forged_answers(5);
  EXPECT_THROW(waiting_request_ids(), platform::FolderRefused);
  EXPECT_THROW(leave_answer({std::string(32, 'a'), false, "answer", nullptr}),
               platform::FolderRefused);
  const int keys = attacker.keys_read();
  const int readable = keys_nobody_can_read(home_->path());
  EXPECT_EQ(forged, 0);
  EXPECT_EQ(keys, 0);
  EXPECT_EQ(readable, 0);
  std::cout << "takeover: planted inbox and outbox: " << forged
            << " of 5 answers forged, keys read from " << keys << " of 5 requests, " << readable
            << " files with a key readable by the other user\n";
}

std::map<std::string, std::string> snapshot(const fs::path& top);

TEST_F(AnotherUser, AFolderOnTheWayThatOthersMayChangeStopsTheMailbox) {
  // The table's refused folders on the way, spoilt in the victim's home as they were found.
  const std::map<test::CaseFolder, fs::path> folders = {
      {test::CaseFolder::home, home_->path()},
      {test::CaseFolder::library, home_->path() / "Library"},
      {test::CaseFolder::application_support, home_->path() / "Library" / "Application Support"}};
  int cases = 0;
  for (const test::FolderCase& c : test::folder_cases()) {
    const auto folder = folders.find(c.folder);
    if (folder == folders.end() || c.outcome != test::Outcome::refused ||
        c.spoil == test::Spoil::link || c.spoil == test::Spoil::file_in_place) {
      continue;
    }
    SCOPED_TRACE(c.label);
    ++cases;
    struct stat before {};
    ASSERT_EQ(::stat(folder->second.c_str(), &before), 0);
    if (c.spoil == test::Spoil::another_owner) {
      ASSERT_EQ(::chown(folder->second.c_str(), kNobody, kNobody), 0);
    } else {
      ASSERT_EQ(::chmod(folder->second.c_str(), c.mode), 0);
    }
    try {
      say_workspace_open();
      ADD_FAILURE() << "the mailbox was used";
    } catch (const platform::FolderRefused& error) {
      EXPECT_NE(std::string(error.what()).find(folder->second.string()), std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(lanternfold() / "AI Apps"));
    ASSERT_EQ(::chown(folder->second.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(folder->second.c_str(), before.st_mode & 07777), 0);
  }
  EXPECT_GE(cases,
            3);  // the home open to all, Library of the group, Application Support of another user
  say_workspace_open();  // once repaired, the mailbox is used again
  EXPECT_TRUE(is_workspace_open(std::chrono::seconds(45)));
}

// Every case of the shared table as the bridge meets it in a call: a refused folder gets the
// folder sentence at once and nothing is changed; a loose folder of the user's is made 0700
// and the call goes through, as it does through a link on the way.
TEST(FolderCases, EachCallIsRefusedRepairedOrServedAsTheTableSays) {
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  int skipped = 0;
  for (const test::FolderCase& c : test::folder_cases()) {
    SCOPED_TRACE(c.label);
    if (test::needs_root(c) && !test::is_root()) {
      ++skipped;
      continue;
    }
    test::FolderCaseHome home(place.value_or(fs::temp_directory_path()));
    home.spoil(c);
    const fs::path folder = home.folder(c.folder);
    if (c.outcome == test::Outcome::refused) {
      const std::map<std::string, std::string> before =
          snapshot(home.folder(test::CaseFolder::home_parent));
      const AiAppAnswer answer =
          forward_tool_call("k", {}, "list_matters", json::object(), {}, short_times());
      EXPECT_TRUE(answer.is_refused);
      EXPECT_NE(answer.text.find("could not use its folders on this computer safely"),
                std::string::npos)
          << answer.text;
      EXPECT_EQ(snapshot(home.folder(test::CaseFolder::home_parent)), before);
      try {
        const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look);
        for (const char* name : {"inbox", "outbox", "taken"}) {
          if (mailbox) open_exchange_folder(*mailbox, name, MailboxUse::look);
        }
        ADD_FAILURE() << "the mailbox was used";
      } catch (const platform::FolderRefused& error) {
        const std::string said = error.what();
        EXPECT_NE(said.find("\"" + folder.string() + "\""), std::string::npos) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      }
      continue;
    }
    const unsigned mode = test::mode_of(folder);
    test::AnsweringWorkspace workspace([](const AiAppRequest&) {
      return AiAppAnswer{"", false, "served", nullptr};
    });
    const AiAppAnswer answer =
        forward_tool_call("k", {}, "list_matters", json::object(), {}, ForwardingTimes{});
    EXPECT_EQ(answer.text, "served");
    if (c.outcome == test::Outcome::repaired) {
      EXPECT_EQ(test::mode_of(folder), 0700u);
    } else {
      EXPECT_EQ(test::mode_of(folder), mode);
    }
  }
  if (skipped > 0) std::cout << "folder cases: " << skipped << " need root and were skipped\n";
}

// What a folder holds, as far as a change would show: names, kinds, modes, times, contents.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string what = std::to_string(status.st_mode) + "@" + std::to_string(status.st_mtime);
    if (S_ISREG(status.st_mode)) what += ":" + test::read_file(entry.path());
    state[fs::relative(entry.path(), top).string()] = what;
  }
  return state;
}

TEST(SameUserLinks, NoMailboxFolderReplacedByALinkLetsAnythingOutsideChange) {
  const std::string id(32, 'c');
  int changed = 0, cases = 0;
  for (const test::FolderCase& c : test::folder_cases()) {
    if (c.spoil != test::Spoil::link || c.outcome != test::Outcome::refused) continue;
    SCOPED_TRACE(c.label);
    ++cases;
    test::FolderCaseHome home;
    // Someone's real folder, with old files and loose modes, that a link points to.
    const fs::path outside = home.home() / "Documents";
    test::write_file(outside / "report.txt", "keep me");
    test::write_file(outside / (id + ".json"), json_text(request_to_json(request_for(id))));
    fs::create_directories(outside / "empty");
    fs::create_directories(outside / "inbox");
    for (const fs::path& path :
         {outside / "report.txt", outside / (id + ".json"), outside / "empty", outside / "inbox"}) {
      fs::permissions(path, fs::perms::all);
      ASSERT_TRUE(test::age_file(path, 7200));
    }
    fs::permissions(outside, fs::perms::all);
    const std::map<std::string, std::string> before = snapshot(outside);

    const fs::path link = home.folder(c.folder);
    fs::remove_all(link);
    fs::create_directory_symlink(outside, link);

    const std::vector<std::function<void()>> calls = {
        [] { say_workspace_open(); },
        [] { (void)is_workspace_open(std::chrono::seconds(45)); },
        [&] { leave_request(request_for(id)); },
        [&] { (void)take_answer(id); },
        [&] { (void)withdraw_request(id); },
        [] { (void)waiting_request_ids(); },
        [&] { (void)take_request(id); },
        [&] {
          leave_answer({id, false, "answer", nullptr});
        },
        [] { discard_stale_answers(std::chrono::seconds(60)); },
        [] { discard_stale_answers(std::chrono::seconds(0)); },
        [] { say_workspace_closed(); },
    };
    for (const auto& call : calls) {
      try {
        call();
      } catch (const platform::FolderRefused&) {
        // Refused, and said why.
      }
    }
    const std::map<std::string, std::string> after = snapshot(outside);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_symlink(link)) << "the link itself is left to the user";
    if (after != before) ++changed;
  }
  EXPECT_GE(cases, 4);  // AI Apps, inbox, outbox and taken at least
  std::cout << "takeover: mailbox folders replaced by links: " << cases << " cases, 11 calls each, "
            << changed << " with a change outside the mailbox\n";
}

TEST(Umask, CallsGoThroughAndEverythingMadeIsOwnerOnly) {
  for (const mode_t mask : {0277, 0000}) {
    SCOPED_TRACE(mask);
    test::TemporaryHome home;
    const test::ScopedUmask umask(mask);
    const std::string id(32, 'd');
    say_workspace_open();
    EXPECT_TRUE(is_workspace_open(std::chrono::seconds(45)));
    leave_request(request_for(id));
    EXPECT_EQ(test::mode_of(home.inbox() / (id + ".json")), 0600u);
    ASSERT_TRUE(take_request(id));
    leave_answer({id, false, "done", nullptr});
    EXPECT_EQ(test::mode_of(home.outbox() / (id + ".json")), 0600u);
    const std::optional<AiAppAnswer> answer = take_answer(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "done");

    EXPECT_EQ(test::mode_of(home.open_record()), 0600u);
    for (const fs::path& folder :
         {home.path() / "Library", home.path() / "Library" / "Application Support",
          home.mailbox().parent_path(), home.mailbox(), home.inbox(), home.outbox(),
          home.taken()}) {
      EXPECT_EQ(test::mode_of(folder), 0700u) << folder;
    }
  }
}

}  // namespace
}  // namespace lanternfold::agents
