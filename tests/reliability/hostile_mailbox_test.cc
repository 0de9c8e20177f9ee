// A mailbox that someone has tampered with: links, named pipes, folders, oversize and too
// deeply nested files under request and answer names, upper-case ids and loosened folder
// permissions. The readers neither follow nor block nor change anything outside the mailbox,
// take_request removes only the entries it must, and the next write makes everything private.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string id_of(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

std::string request_text(const std::string& id) {
  agents::AiAppRequest request;
  request.id = id;
  request.key = "k";
  request.tool = "list_matters";
  request.sent_at = "2024-05-01T09:30:00Z";
  return agents::json_text(agents::request_to_json(request));
}

std::string answer_text(const std::string& id) {
  return agents::json_text(agents::answer_to_json({id, false, "the answer", nullptr}));
}

// One object holding `levels` levels of nesting in all, under a member readers do not know.
json nested_object(json record, int levels) {
  json inner = json::array();
  for (int level = 2; level < levels; ++level) inner = json::array({inner});
  record["padding"] = inner;
  return record;
}

enum class Outcome { nothing, something, threw, blocked };

// Runs one mailbox operation in a child with a deadline, so that a reader that blocks on a
// named pipe fails the test instead of hanging it.
Outcome within_deadline(const std::function<bool()>& operation) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    try {
      ::_exit(operation() ? 1 : 0);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return Outcome::threw;
  if (WIFSIGNALED(status)) return Outcome::blocked;
  switch (WEXITSTATUS(status)) {
    case 0:
      return Outcome::nothing;
    case 1:
      return Outcome::something;
    default:
      return Outcome::threw;
  }
}

// What a path holds, as far as a change to it would show: its kind, mode and content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    std::string what = std::to_string(status.st_mode);
    if (S_ISREG(status.st_mode)) {
      std::ifstream file(entry.path(), std::ios::binary);
      what += ":" + std::string(std::istreambuf_iterator<char>(file), {});
    }
    state[fs::relative(entry.path(), root).string()] = what;
  }
  return state;
}

class HostileMailbox : public HomeTest {
 protected:
  void SetUp() override {
    mailbox_ = agents::ai_apps_directory();
    inbox_ = mailbox_ / "inbox";
    outbox_ = mailbox_ / "outbox";
    outside_ = home_.path() / "outside";
    fs::create_directories(inbox_);
    fs::create_directories(outbox_);
    fs::create_directories(outside_ / "folder");
    // What an attacker would like the mailbox to read or remove: valid records, and a folder.
    write_file(outside_ / "request.json", request_text(id_of(1)));
    write_file(outside_ / "answer.json", answer_text(id_of(8)));
    write_file(outside_ / "open.json",
               json_text(json{{"at", std::time(nullptr)}, {"pid", static_cast<int>(::getpid())}}));
    write_file(outside_ / "folder" / "precious", "do not touch");
    outside_before_ = snapshot(outside_);
  }

  fs::path inbox_file(int n) const { return inbox_ / (id_of(n) + ".json"); }
  fs::path outbox_file(int n) const { return outbox_ / (id_of(n) + ".json"); }
  static std::string json_text(const json& value) { return agents::json_text(value); }

  // Counts what the summary line reports.
  void expect_nothing(Outcome outcome, const char* what) {
    if (outcome == Outcome::blocked) ++blocked_;
    if (outcome == Outcome::something) ++followed_;
    EXPECT_EQ(outcome, Outcome::nothing) << what;
  }

  fs::path mailbox_, inbox_, outbox_, outside_;
  std::map<std::string, std::string> outside_before_;
  int blocked_ = 0, followed_ = 0;
};

TEST_F(HostileMailbox, ReadersNeitherFollowNorBlockNorReachOutside) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Inbox: a link out, a link to a valid record inside, a pipe, a folder with a link out in it,
  // an oversize file, a file nested 17 levels deep, and a request under an upper-case id.
  fs::create_symlink(outside_ / "request.json", inbox_file(1));
  write_file(mailbox_ / "valid-request.json", request_text(id_of(2)));
  fs::create_symlink(mailbox_ / "valid-request.json", inbox_file(2));
  ASSERT_EQ(::mkfifo(inbox_file(3).c_str(), 0600), 0);
  fs::create_directories(inbox_file(4) / "inner");
  write_file(inbox_file(4) / "inner" / "file", "x");
  fs::create_directory_symlink(outside_ / "folder", inbox_file(4) / "inner" / "link-out");
  write_file(inbox_file(5), request_text(id_of(5)) + std::string(65'537, ' '));
  write_file(inbox_file(6), json_text(nested_object(json::parse(request_text(id_of(6))), 17)));
  write_file(inbox_ / (upper + ".json"), request_text(upper));
  // Outbox: a link out, a pipe, a folder, an oversize answer and one nested 17 levels deep.
  fs::create_symlink(outside_ / "answer.json", outbox_file(8));
  ASSERT_EQ(::mkfifo(outbox_file(9).c_str(), 0600), 0);
  fs::create_directories(outbox_file(10) / "inner");
  write_file(outbox_file(11), answer_text(id_of(11)) + std::string(8'388'608, ' '));
  write_file(outbox_file(12), json_text(nested_object(json::parse(answer_text(id_of(12))), 17)));
  const std::map<std::string, std::string> outbox_before = snapshot(outbox_);

  // Listing looks at names only: every lower-case id with ".json", whatever kind it is.
  std::vector<std::string> waiting = agents::waiting_request_ids();
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting,
            (std::vector<std::string>{id_of(1), id_of(2), id_of(3), id_of(4), id_of(5), id_of(6)}));

  for (int n : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(n);
    expect_nothing(within_deadline([n] { return agents::take_request(id_of(n)).has_value(); }),
                   "a hostile inbox entry is never claimed as a request");
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox_file(n)))) << "the entry is removed";
  }
  EXPECT_TRUE(fs::exists(mailbox_ / "valid-request.json")) << "a link's target stays";
  for (int n : {8, 9, 10, 11, 12}) {
    SCOPED_TRACE(n);
    expect_nothing(within_deadline([n] { return agents::take_answer(id_of(n)).has_value(); }),
                   "a hostile outbox entry is never taken as an answer");
  }
  EXPECT_EQ(snapshot(outbox_), outbox_before) << "take_answer leaves what it cannot read";

  // Ids that are not request ids touch nothing, whatever they spell.
  const std::map<std::string, std::string> inbox_before = snapshot(inbox_);
  for (const std::string& bad :
       {upper, std::string("../../outside/request"), "../outbox/" + id_of(8), std::string("")}) {
    SCOPED_TRACE(bad);
    expect_nothing(within_deadline([&bad] { return agents::take_request(bad).has_value(); }),
                   "take_request");
    expect_nothing(within_deadline([&bad] { return agents::take_answer(bad).has_value(); }),
                   "take_answer");
    expect_nothing(within_deadline([&bad] { return agents::withdraw_request(bad); }),
                   "withdraw_request");
  }
  EXPECT_EQ(snapshot(inbox_), inbox_before);

  // A withdrawal never hangs on a pipe under its name.
  ASSERT_EQ(::mkfifo(inbox_file(13).c_str(), 0600), 0);
  Outcome withdrawal = within_deadline([] { return agents::withdraw_request(id_of(13)); });
  EXPECT_NE(withdrawal, Outcome::blocked);
  if (withdrawal == Outcome::blocked) ++blocked_;

  // The open record: a link to a valid record outside, then a pipe.
  fs::create_symlink(outside_ / "open.json", mailbox_ / "open.json");
  expect_nothing(
      within_deadline([] { return agents::is_workspace_open(std::chrono::seconds(45)); }),
      "a linked open record");
  fs::remove(mailbox_ / "open.json");
  ASSERT_EQ(::mkfifo((mailbox_ / "open.json").c_str(), 0600), 0);
  expect_nothing(
      within_deadline([] { return agents::is_workspace_open(std::chrono::seconds(45)); }),
      "an open record that is a pipe");

  // The clean-up of old files judges a link by its own time and removes the link, not what it
  // points to, and keeps full folders.
  fs::create_symlink(outside_ / "request.json", inbox_file(14));
  const timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (outside_ / "request.json").c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, inbox_file(14).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, outbox_file(10).c_str(), old, 0), 0);
  agents::discard_stale_answers(std::chrono::hours(1));
  EXPECT_FALSE(fs::exists(fs::symlink_status(inbox_file(14))));
  EXPECT_TRUE(fs::exists(outbox_file(10))) << "a folder that is not empty stays";

  std::map<std::string, std::string> outside_after = snapshot(outside_);
  EXPECT_EQ(outside_after, outside_before_);
  int changed_outside = outside_after == outside_before_ ? 0 : 1;
  std::cout << "hostile mailbox: 16 hostile entries and 4 false ids, " << followed_ << " followed, "
            << blocked_ << " blocked, " << changed_outside << " changes outside the mailbox\n";
}

TEST_F(HostileMailbox, TheNextWriteMakesEveryFolderAndFilePrivateAgain) {
  fs::create_directories(mailbox_ / "taken");
  for (const fs::path& folder : {mailbox_, inbox_, outbox_, mailbox_ / "taken"}) {
    fs::permissions(folder, fs::perms::all);
  }
  const mode_t old_mask = ::umask(0);
  agents::AiAppRequest request;
  request.id = id_of(20);
  request.tool = "list_matters";
  agents::leave_request(request);
  agents::leave_answer({id_of(21), false, "text", nullptr});
  agents::say_workspace_open();
  ::umask(old_mask);
  (void)agents::take_request(id_of(20));

  const std::map<std::string, mode_t> expected = {
      {".", 0700},     {"inbox", 0700},     {"outbox", 0700},
      {"taken", 0700}, {"open.json", 0600}, {"outbox/" + id_of(21) + ".json", 0600}};
  int private_again = 0;
  for (const auto& [path, mode] : expected) {
    EXPECT_EQ(mode_of(mailbox_ / path), mode) << path;
    if (mode_of(mailbox_ / path) == mode) ++private_again;
  }
  std::cout << "hostile mailbox: " << private_again << " of " << expected.size()
            << " loosened folders and new files private after the next write\n";
}

}  // namespace
}  // namespace lanternfold::test
