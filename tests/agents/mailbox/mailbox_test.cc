/*
 * Drives a mailbox made of files: a request is left in "inbox", claimed by way of "taken" and
 * answered through "outbox", while "open.json" shows that a workspace process is alive. The tests
 * call the mailbox functions and then look straight at the files, their modes and the folder
 * listings. Threads, child processes and hand-held locks stand in for the other side wherever
 * waiting, locking or another user matters. Several tests run a table of cases over one request
 * id, so each pass has to leave that name free, or overwritable, for the next.
 */
#include "agents/mailbox/mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/record_text.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::UniqueFd;
using std::chrono::seconds;
using test::entries_of;
using test::mode_of;
using test::now_seconds;

// Both ids are 32 lowercase hexadecimal digits, the form the mailbox accepts. The same digits in
// uppercase serve below as an id that is refused.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

// Runs `check` with the current second, again if the clock ticked over meanwhile, so that
// boundary cases are judged against the second they were built for.
template <typename Check>
auto at_one_second(Check check) {
  // The check can run more than once, so it has to build its own input from the second it is
  // given. A record dated `now - 45` would be 46 seconds old after a tick and fail a limit of 45,
  // so that result is dropped and the check repeated.
  for (;;) {
    const std::int64_t before = now_seconds();
    auto result = check(before);
    if (now_seconds() == before) return result;
  }
}

// A text padded with white space to exactly `size` bytes.
std::string padded(const json& value, std::size_t size) {
  // White space after a JSON value is legal, so only the size changes and not the meaning. `size`
  // must be at least the length of the text, because `resize` would otherwise cut the JSON short.
  std::string text = json_text(value);
  text.resize(size, ' ');
  return text;
}

// Gives the fields values that a lost or swapped member would change in a round trip. The é in the
// client name takes two bytes in UTF-8, which shows whether text is written raw or escaped.
AiAppRequest sample_request(const std::string& id = kId) {
  AiAppRequest request;
  request.id = id;
  request.key = "key-1";
  request.tool = "pause_agent";
  request.arguments = {{"agentId", "a1"}, {"count", 2}};
  request.client_name = "Client é";
  request.client_version = "1.0";
  request.caller.path = "/Applications/App";
  request.caller.is_signer_verified = true;
  request.sent_at = "2024-05-01T09:30:00Z";
  return request;
}

void write_raw(const fs::path& path, const std::string& bytes) {
  // An ASSERT leaves only this helper, and the calling test goes on with the failure recorded.
  // Parent folders need not exist: some tests write into "outbox" before anything else has made
  // it.
  ASSERT_TRUE(test::write_file(path, bytes)) << path;
}

std::string read_raw(const fs::path& path) {
  return test::read_file(path);
}

// Sets both file times `age` seconds into the past.
void age_file(const fs::path& path, std::int64_t age) {
  ASSERT_TRUE(test::age_file(path, age)) << path;
}

// The path helpers ask `ai_apps_directory()` on every call instead of keeping a result. A test
// that sets up a second temporary home therefore gets paths inside that home from the same
// helpers.
class Mailbox : public test::HomeTest {
 protected:
  fs::path root() const { return ai_apps_directory(); }
  fs::path inbox(const std::string& id = kId) const { return root() / "inbox" / (id + ".json"); }
  fs::path outbox(const std::string& id = kId) const { return root() / "outbox" / (id + ".json"); }
  fs::path open_record() const { return root() / "open.json"; }

  // Takes JSON values rather than integers so that a test can also write floats, strings and
  // numbers that do not fit.
  void write_open_record(const json& at, const json& pid) { home_.write_open_record(at, pid); }
};

TEST_F(Mailbox, LivesUnderTheApplicationDataFolder) {
  EXPECT_EQ(root(), home_.path() / "Library/Application Support/Lanternfold/AI Apps");
  EXPECT_FALSE(fs::exists(root()));  // nothing is made before the first write
}

TEST_F(Mailbox, LeftRequestIsOnePrivateCompactFile) {
  const AiAppRequest request = sample_request();
  leave_request(request);

  // Comparing the whole listing, not just looking for the file, also shows that no temporary file
  // stays behind.
  EXPECT_EQ(entries_of(root() / "inbox"), std::vector<std::string>{std::string(kId) + ".json"});
  EXPECT_EQ(mode_of(inbox()), 0600u);
  EXPECT_EQ(mode_of(root() / "inbox"), 0700u);
  EXPECT_EQ(mode_of(root()), 0700u);
  const std::string bytes = read_raw(inbox());
  EXPECT_EQ(bytes, json_text(request_to_json(request)));
  EXPECT_NE(bytes.find("Client \xc3\xa9"), std::string::npos);  // raw UTF-8, not an escape

  const std::optional<json> value = parsed_object(bytes);
  ASSERT_TRUE(value);
  const std::optional<AiAppRequest> back = request_from_json(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, request);
}

TEST_F(Mailbox, EveryWriteMakesTheFoldersPrivateAgain) {
  leave_request(sample_request());
  // The folders exist already and are opened up by hand, so the next write has to tighten existing
  // folders and not merely create new ones with the right mode.
  fs::permissions(root(), fs::perms::all);
  fs::permissions(root() / "inbox", fs::perms::all);

  leave_request(sample_request(kOtherId));
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "inbox"), 0700u);
  EXPECT_EQ(mode_of(inbox(kOtherId)), 0600u);

  // The open record lies directly in the root, so this write is checked against the root alone.
  fs::permissions(root(), fs::perms::all);
  say_workspace_open();
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(open_record()), 0600u);
}

TEST_F(Mailbox, LeaveRequestRefusesABadIdAndWritesNothing) {
  // The three ids are empty, of the right length but in uppercase, and a path that would lead out
  // of the folder.
  for (const std::string id : {"", "0123456789ABCDEF0123456789ABCDEF", "../inbox/x"}) {
    try {
      leave_request(sample_request(id));
      ADD_FAILURE() << "no exception for " << id;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "A request needs its own id.");
    }
  }
  // The id is checked before any folder is made, so even the root is absent.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Mailbox, WriteOfInvalidUtf8LeavesNoFileBehind) {
  leave_request(sample_request(kOtherId));  // the inbox exists, with one good request in it
  AiAppRequest request = sample_request();
  request.client_name = "bad \xff";
  // The byte 0xff cannot occur in UTF-8, so turning the request into text throws. The listing that
  // follows would show a partial or temporary file if one had been made first.
  EXPECT_THROW(leave_request(request), json::type_error);
  EXPECT_EQ(entries_of(root() / "inbox"),
            std::vector<std::string>{std::string(kOtherId) + ".json"});
}

TEST_F(Mailbox, AMailboxOfAnotherUserIsNotWrittenTo) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to set up a folder nobody can write";
  const std::optional<fs::path> reachable = test::place_nobody_can_reach();
  if (!reachable) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
  const test::TemporaryHome home(*reachable);
  leave_request(sample_request(kOtherId));
  // Readable but not writable for nobody, who cannot make it private either.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root() / "inbox",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(home.path(), fs::perms::others_exec, fs::perm_options::add);
  // Another user needs the execute bit on every folder along the way to reach the mailbox. The
  // walk starts above the root and stops before the home, which the line above has already opened.
  // Without this, the call would fail on the path and not on the ownership.
  for (fs::path p = root().parent_path(); p != home.path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }

  const std::string refusal =
      "Lanternfold did not use \"" + root().string() + "\": it belongs to another user.";
  // The outcome comes back as a number: 0 for the expected refusal, 1 when no exception came, 2
  // for a runtime error with another message.
  const int status = test::run_as_nobody([&refusal] {
    try {
      leave_request(sample_request());
    } catch (const std::runtime_error& error) {
      return std::string(error.what()) == refusal ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(entries_of(root() / "inbox"),
            std::vector<std::string>{std::string(kOtherId) + ".json"});
}

TEST_F(Mailbox, ReadersTakeFilesUpToTheirLimit) {
  const std::int64_t pid = ::getpid();
  // Each case pairs a writer that pads valid content to a given size with the reader for it, so
  // that size alone decides the result.
  struct Case {
    const char* label;
    std::size_t limit;
    std::function<void(std::size_t)> write;
    std::function<bool()> read;
    fs::path path;
  } cases[] = {
      {"open record", 65'536,
       [&](std::size_t size) {
         // The time is taken at each write, so the record is fresh and cannot be refused for its
         // age.
         write_raw(open_record(), padded({{"at", now_seconds()}, {"pid", pid}}, size));
       },
       [] { return is_workspace_open(seconds(45)); }, open_record()},
      {"answer", 8'388'608,
       [&](std::size_t size) {
         write_raw(outbox(), padded(answer_to_json({kId, false, "ok", nullptr}), size));
       },
       [] { return take_answer(kId).has_value(); }, outbox()},
  };
  for (const Case& c : cases) {
    // For the open record, 65,536 bytes are read and 65,537 are refused. Taking the answer removes
    // its file, so the second write creates it anew, whereas the open record is simply
    // overwritten.
    c.write(c.limit);
    EXPECT_TRUE(c.read()) << c.label;
    c.write(c.limit + 1);
    EXPECT_FALSE(c.read()) << c.label;
    EXPECT_TRUE(fs::exists(c.path)) << c.label << ": an oversized file is left in place";
  }
}

TEST_F(Mailbox, ReadersRefuseLinksAndPipesWithoutBlocking) {
  const fs::path elsewhere = home_.path() / "elsewhere.json";
  // The target holds a fresh time and a live process, so it would count as an open workspace if
  // the link were followed. Only the link itself can cause the refusal.
  write_raw(elsewhere, json_text({{"at", now_seconds()}, {"pid", ::getpid()}}));
  fs::create_directories(root() / "outbox");
  fs::create_symlink(elsewhere, open_record());
  EXPECT_FALSE(is_workspace_open(seconds(45)));

  fs::create_symlink(elsewhere, outbox());
  EXPECT_FALSE(take_answer(kId));
  // An object without a request id is removed once read, so a link still in place shows that the
  // target was not taken for an answer.
  EXPECT_TRUE(fs::is_symlink(outbox()));

  fs::remove(outbox());
  ASSERT_EQ(::mkfifo(outbox().c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer. The read runs on its own thread so
  // that such a wait shows up as a timeout here and does not hang the test.
  auto reading = std::async(std::launch::async, [] { return take_answer(kId).has_value(); });
  if (reading.wait_for(seconds(10)) != std::future_status::ready) {
    // Opening the write end wakes a reader stuck in its open, and closing it at the end of the
    // block gives that reader an end of file. Without this, `reading.get()` below would wait
    // forever.
    UniqueFd writer(::open(outbox().c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
    ADD_FAILURE() << "reading a named pipe blocked";
  }
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(fs::exists(outbox()));
}

TEST_F(Mailbox, FilesNestedMoreThanSixteenLevelsAreRefused) {
  // The answer object is level 1, so its data adds up to 15 levels.
  auto answer_nested = [](int data_levels) {
    return R"({"requestId":")" + std::string(kId) + R"(","data":)" + std::string(data_levels, '[') +
           std::string(data_levels, ']') + "}";
  };
  // One object and 15 arrays make 16 levels, which is accepted; 16 arrays make 17, which is
  // refused. The answer has no "text" member, and that alone does not make it unusable.
  write_raw(outbox(), answer_nested(15));
  EXPECT_TRUE(take_answer(kId));
  write_raw(outbox(), answer_nested(16));
  EXPECT_FALSE(take_answer(kId));
}

TEST_F(Mailbox, TakeAnswerRemovesWhatItReadsAndLeavesWhatItCannot) {
  // `answered` and `file_left` are separate because there are three outcomes: delivered and
  // removed, removed without delivery, and left in place. Content that parses as an object is
  // removed even when unusable; content that does not is left.
  struct Case {
    const char* label;
    std::string content;
    bool answered;
    bool file_left;
  } cases[] = {
      {"answer", json_text(answer_to_json({kId, true, "no", {{"a", 1}}})), true, false},
      // Handled as any answer that cannot be used: removed, never delivered.
      {"another request's answer", json_text(answer_to_json({kOtherId, false, "x", nullptr})),
       false, false},
      {"missing request id", R"({"text":"x"})", false, false},
      {"malformed request id", R"({"requestId":"ABC","text":"x"})", false, false},
      {"not JSON", "{", false, true},
      {"not an object", "[]", false, true},
  };
  for (const Case& c : cases) {
    write_raw(outbox(), c.content);
    EXPECT_EQ(take_answer(kId).has_value(), c.answered) << c.label;
    EXPECT_EQ(fs::exists(outbox()), c.file_left) << c.label;
    // Clears the file in the cases that leave it. Removing a file that is already gone is not an
    // error.
    fs::remove(outbox());
  }
  EXPECT_FALSE(take_answer(kId));  // nothing there
}

TEST_F(Mailbox, LeaveAnswerWritesOnlyForARequestIdAndReplaces) {
  // A bad id is dropped silently here, unlike in `leave_request`, which throws for it.
  leave_answer({"", false, "x", nullptr});
  leave_answer({"0123456789ABCDEF0123456789ABCDEF", false, "x", nullptr});
  EXPECT_FALSE(fs::exists(root()));

  leave_answer({kId, false, "first", nullptr});
  // The second answer differs from the first in its flag, text and data, so the comparison below
  // would notice anything kept from the first.
  leave_answer({kId, true, "second", json::array({1})});
  EXPECT_EQ(mode_of(outbox()), 0600u);
  EXPECT_EQ(entries_of(root() / "outbox"), std::vector<std::string>{std::string(kId) + ".json"});
  const std::optional<AiAppAnswer> answer = take_answer(kId);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (AiAppAnswer{kId, true, "second", json::array({1})}));
}

TEST_F(Mailbox, BadIdsTouchNoFile) {
  leave_request(sample_request());
  // Gives the id "x" a real file to hit. If the id were merely joined to the folder and ".json",
  // `take_answer("x")` would find this object and remove it.
  write_raw(root() / "outbox" / "x.json", "{}");
  // Seen from "outbox", "../inbox/" plus the id leads to the waiting request, so an unchecked id
  // could reach across folders.
  for (const std::string& id : std::vector<std::string>{"", "../inbox/" + std::string(kId), "x",
                                                        "..", "0123456789ABCDEF0123456789ABCDEF"}) {
    EXPECT_FALSE(take_answer(id)) << id;
    EXPECT_FALSE(withdraw_request(id)) << id;
    EXPECT_FALSE(take_request(id)) << id;
  }
  EXPECT_TRUE(fs::exists(inbox()));
  EXPECT_TRUE(fs::exists(root() / "outbox" / "x.json"));
  // `take_request` turns the id down before it makes its own folder.
  EXPECT_FALSE(fs::exists(root() / "taken"));
}

TEST_F(Mailbox, WithoutHomeEveryPathNeedingOperationFails) {
  // An unset HOME and an empty one must fail alike; an empty value must not turn into a path
  // relative to the current folder.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    test::ScopedEnv no_home("HOME", home);
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"ai_apps_directory", [] { ai_apps_directory(); }},
        {"is_workspace_open", [] { is_workspace_open(seconds(45)); }},
        {"leave_request", [] { leave_request(sample_request()); }},
        {"take_answer", [] { take_answer(kId); }},
        {"withdraw_request", [] { withdraw_request(kId); }},
        {"say_workspace_open", [] { say_workspace_open(); }},
        {"say_workspace_closed", [] { say_workspace_closed(); }},
        {"waiting_request_ids", [] { waiting_request_ids(); }},
        {"take_request", [] { take_request(kId); }},
        {"leave_answer",
         [] {
           leave_answer({kId, false, "", nullptr});
         }},
        {"discard_stale_answers", [] { discard_stale_answers(seconds(1)); }},
    };
    for (const auto& [name, operation] : operations) {
      try {
        operation();
        ADD_FAILURE() << name << " did not fail";
      } catch (const std::runtime_error& error) {
        // File system errors are runtime errors too, so the message has to be compared to show
        // that the missing home was the cause.
        EXPECT_STREQ(error.what(), "Unable to resolve application data directory") << name;
      }
    }
    // The id checks come first.
    EXPECT_THROW(leave_request(sample_request("bad")), std::invalid_argument);
    EXPECT_FALSE(take_answer("bad"));
    EXPECT_FALSE(withdraw_request("bad"));
    EXPECT_FALSE(take_request("bad"));
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(Mailbox, WithdrawRemovesAnUnclaimedRequestOnce) {
  leave_request(sample_request());
  EXPECT_TRUE(withdraw_request(kId));
  EXPECT_FALSE(fs::exists(inbox()));
  // Success means that this call removed the file, so a second withdrawal reports false, as does
  // one for a request that was never left.
  EXPECT_FALSE(withdraw_request(kId));
  EXPECT_FALSE(take_request(kId));
  EXPECT_FALSE(withdraw_request(kOtherId));  // never left
}

TEST_F(Mailbox, ClaimedRequestComesOutOnceAndCannotBeWithdrawn) {
  leave_request(sample_request());
  // Loosens the root to show that claiming makes it private again, as leaving a request does.
  fs::permissions(root(), fs::perms::all);
  const std::optional<AiAppRequest> claimed = take_request(kId);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, sample_request());
  EXPECT_FALSE(fs::exists(inbox()));
  // "taken" is only a stop on the way: the folder stays, but the claimed file is gone once the
  // request has been returned.
  EXPECT_TRUE(entries_of(root() / "taken").empty());
  EXPECT_EQ(mode_of(root() / "taken"), 0700u);
  EXPECT_EQ(mode_of(root()), 0700u);

  EXPECT_FALSE(withdraw_request(kId));
  EXPECT_FALSE(take_request(kId));
}

TEST_F(Mailbox, ClaimGivesUpWhileTheRequestIsLocked) {
  leave_request(sample_request());
  {
    // A bridge in the middle of withdrawing holds this lock.
    UniqueFd bridge(::open(inbox().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(bridge);
    ASSERT_EQ(::flock(bridge.get(), LOCK_EX), 0);
    // The claim has to give up at once. If it waited, the test would hang, since the lock is only
    // released when this block ends and closes the descriptor.
    EXPECT_FALSE(take_request(kId));
    EXPECT_TRUE(fs::exists(inbox()));
  }
  // The failed attempt left the request intact, so the same claim succeeds once the lock is gone.
  EXPECT_TRUE(take_request(kId));
}

TEST_F(Mailbox, WithdrawWaitsForAClaimInProgressAndThenLoses) {
  // What the lock holder does before it lets go: claim the file, claim it while a new file
  // appears at its name, or nothing.
  enum class Then { claim, claim_and_replace, release };
  struct Case {
    const char* label;
    Then then;
  } cases[] = {{"claimed meanwhile", Then::claim},
               {"claimed and replaced meanwhile", Then::claim_and_replace},
               {"lock released unclaimed", Then::release}};
  for (const Case& c : cases) {
    leave_request(sample_request());
    // The test plays the claiming side here and must hold the lock before the withdrawal starts,
    // or the withdrawal could finish first.
    UniqueFd workspace(::open(inbox().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(workspace);
    ASSERT_EQ(::flock(workspace.get(), LOCK_EX | LOCK_NB), 0);

    auto withdrawal = std::async(std::launch::async, [] { return withdraw_request(kId); });
    // Still running after 300 milliseconds is taken as waiting for the lock. A withdrawal that
    // ignored the lock would have finished long before.
    EXPECT_EQ(withdrawal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << c.label << ": withdrawal did not wait for the lock";
    if (c.then != Then::release) {
      fs::create_directories(root() / "taken");
      // The lock stays with the file when its name changes. The withdrawal may thus obtain the
      // lock on a file that has already moved to "taken", and has to check the name again before
      // it reports success. The rename also replaces the file that an earlier case left there.
      fs::rename(inbox(), root() / "taken" / (std::string(kId) + ".json"));
    }
    // The name exists again but belongs to a different file from the one the withdrawal waited
    // for. Checking merely that the name exists would delete this new file and report a withdrawal
    // that did not happen.
    if (c.then == Then::claim_and_replace) write_raw(inbox(), "{}");
    // Closing the descriptor releases the lock and lets the withdrawal go on.
    workspace.reset();
    EXPECT_EQ(withdrawal.get(), c.then == Then::release) << c.label;
    EXPECT_EQ(fs::exists(inbox()), c.then == Then::claim_and_replace) << c.label;
    // Removes the replacement file, which would otherwise still be in the inbox when the next case
    // begins.
    fs::remove(inbox());
  }
}

TEST_F(Mailbox, ClaimRemovesInboxEntriesThatAreNoRequestFiles) {
  const fs::path target = home_.path() / "target.json";
  // The target is a valid request with the matching id, so a claim that followed the link would
  // succeed and be noticed.
  write_raw(target, json_text(request_to_json(sample_request())));
  struct Case {
    const char* label;
    std::function<void()> make;
  } cases[] = {
      {"oversized file",
       [&] { write_raw(inbox(), padded(request_to_json(sample_request()), 65'537)); }},
      {"symbolic link", [&] { fs::create_symlink(target, inbox()); }},
      {"folder",
       [&] {
         // A folder with content cannot be removed by a plain unlink or rmdir, so the claim has to
         // clear it with everything inside.
         fs::create_directories(inbox() / "inner");
         write_raw(inbox() / "inner" / "file", "x");
       }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(inbox().c_str(), 0600), 0); }},
      {"not JSON", [&] { write_raw(inbox(), "{\"id\":"); }},
      {"another id",
       [&] { write_raw(inbox(), json_text(request_to_json(sample_request(kOtherId)))); }},
      {"refused record", [&] { write_raw(inbox(), R"({"id":")" + std::string(kId) + R"("})"); }},
  };
  // `write_raw` can do without this folder, but creating a link or a pipe needs it to exist.
  fs::create_directories(root() / "inbox");
  for (const Case& c : cases) {
    c.make();
    EXPECT_FALSE(take_request(kId)) << c.label;
    std::error_code error;
    // `symlink_status` looks at the entry itself and not at what a link points to, so a link left
    // behind counts as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox(), error))) << c.label;
    EXPECT_TRUE(entries_of(root() / "taken").empty()) << c.label;
  }
  // Only the link was removed, not the file it pointed to.
  EXPECT_TRUE(fs::exists(target));

  // Exactly at the limit is still a request.
  write_raw(inbox(), padded(request_to_json(sample_request()), 65'536));
  EXPECT_TRUE(take_request(kId));
}

TEST_F(Mailbox, ClaimDatesARequestWithoutATimeByItsFile) {
  // A fixed time in the past, so that falling back to the current time instead of the file's would
  // give a different text.
  const std::int64_t file_time = 1'700'000'000;
  struct Case {
    const char* label;
    json sent_at;  // null: member left out
    std::string expected;
  } cases[] = {
      {"missing", nullptr, timestamp_of(file_time)},
      {"not timestamp text", "yesterday", timestamp_of(file_time)},
      {"a number", 1714555800, timestamp_of(file_time)},
      {"valid", "2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
  };
  for (const Case& c : cases) {
    json request = request_to_json(sample_request());
    if (c.sent_at.is_null()) {
      request.erase("sentAt");
    } else {
      request["sentAt"] = c.sent_at;
    }
    write_raw(inbox(), json_text(request));
    // Access and modification time are set to the same second, so the expected text does not
    // depend on which of them is read.
    const timespec times[2] = {{file_time, 0}, {file_time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, inbox().c_str(), times, 0), 0);
    const std::optional<AiAppRequest> claimed = take_request(kId);
    ASSERT_TRUE(claimed) << c.label;
    EXPECT_EQ(claimed->sent_at, c.expected) << c.label;
  }
}

TEST_F(Mailbox, WaitingRequestIdsListsOnlyRequestFiles) {
  EXPECT_TRUE(waiting_request_ids().empty());  // no inbox yet
  // The content is no valid request, yet the id is listed: listing goes by file name, and the
  // content is judged when the request is claimed.
  write_raw(inbox(), "{}");
  // The other files come close to a request name: a temporary file with a dot in front, an
  // uppercase id and an uppercase extension. Each would add an entry if the name were matched
  // loosely.
  write_raw(root() / "inbox" / ("." + std::string(kOtherId) + ".json.lm-tmp-0123456789abcdef"),
            "{}");
  write_raw(root() / "inbox" / "README", "x");
  write_raw(root() / "inbox" / "0123456789ABCDEF0123456789ABCDEF.json", "{}");
  write_raw(root() / "inbox" / (std::string(kOtherId) + ".JSON"), "{}");
  EXPECT_EQ(waiting_request_ids(), std::vector<std::string>{kId});
}

TEST_F(Mailbox, RequestIsStaleBeyondItsMaximumAgeEitherWay) {
  struct Case {
    // A negative age is a time in the future. With a limit of 60, a request sent at second 1000 is
    // good from 940 to 1060 and stale at 939 or 1061.
    std::int64_t age;
    bool stale;
  } cases[] = {{0, false}, {60, false}, {61, true}, {-60, false}, {-61, true}};
  for (const Case& c : cases) {
    const bool stale = at_one_second([&](std::int64_t now) {
      AiAppRequest request = sample_request();
      request.sent_at = timestamp_of(now - c.age);
      return is_request_stale(request, seconds(60));
    });
    EXPECT_EQ(stale, c.stale) << "age " << c.age;
  }
  AiAppRequest unreadable = sample_request();
  // A time that cannot be read counts as stale. The second text lacks the "T" and the "Z".
  for (const char* sent_at : {"", "2024-05-01 09:30:00"}) {
    unreadable.sent_at = sent_at;
    EXPECT_TRUE(is_request_stale(unreadable, seconds(60))) << sent_at;
  }
}

TEST_F(Mailbox, WorkspaceIsOpenWhileItsRecordIsFreshAndItsProcessLives) {
  pid_t ended = ::fork();
  // `_exit` ends the child at once, without running the test program's own clean-up a second time.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // An ended child keeps its process id until it is waited for and would still look alive. After
  // this call the id belongs to no process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const json self = static_cast<std::int64_t>(::getpid());
  // To `kill`, 0 and -1 mean groups of processes, so these ids could pass for running. `1 << 32 |
  // 1` is 4,294,967,297, which becomes 1, a live process, when cut to 32 bits, so the range has to
  // be checked before narrowing.
  struct Case {
    const char* label;
    std::int64_t age;
    json pid;
    bool open;
    bool float_at = false;
  } cases[] = {
      {"fresh", 0, self, true},
      {"45 seconds old", 45, self, true},
      {"46 seconds old", 46, self, false},
      {"dated 45 seconds ahead", -45, self, true},
      {"dated 46 seconds ahead", -46, self, false},
      {"dated an hour ahead", -3600, self, false},
      {"ended process", 0, ended, false},
      {"pid 0", 0, 0, false},
      {"negative pid", 0, -1, false},
      {"pid beyond pid_t", 0, std::int64_t{1} << 32 | 1, false},
      {"pid a float", 0, 1.0, false},
      {"pid a string", 0, "1", false},
      {"at a float", 0, self, false, true},
  };
  for (const Case& c : cases) {
    const bool open = at_one_second([&](std::int64_t now) {
      // The float holds the same whole second as the integer would, so its type alone causes the
      // refusal.
      const json at = c.float_at ? json(static_cast<double>(now)) : json(now - c.age);
      write_open_record(at, c.pid);
      return is_workspace_open(seconds(45));
    });
    EXPECT_EQ(open, c.open) << c.label;
  }

  // Subtracting the smallest 64-bit value from the current time overflows, so the age has to be
  // judged without a plain subtraction. Wrapped around, it could come out as a negative number.
  write_open_record(std::numeric_limits<std::int64_t>::min(), self);
  EXPECT_FALSE(is_workspace_open(seconds(45))) << "age beyond 64 bits";
  write_raw(open_record(), json_text({{"pid", self}}));
  EXPECT_FALSE(is_workspace_open(seconds(45)));
  fs::remove(open_record());
  EXPECT_FALSE(is_workspace_open(seconds(45)));
}

TEST_F(Mailbox, AnotherUsersProcessCountsAsRunning) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to act as another user";
  const std::optional<fs::path> reachable = test::place_nobody_can_reach();
  if (!reachable) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
  const test::TemporaryHome home(*reachable);
  // Hands over the home so that the other user can create the folders and the record in it.
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  // Process 1 belongs to root; nobody's signal to it is refused with EPERM.
  const int status = test::run_as_nobody([] {
    write_raw(ai_apps_directory() / "open.json", json_text({{"at", now_seconds()}, {"pid", 1}}));
    return is_workspace_open(seconds(45)) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Mailbox, SayingOpenAndClosedIsSeenByBridges) {
  const std::int64_t before = now_seconds();
  say_workspace_open();
  const std::string bytes = read_raw(open_record());
  const std::optional<json> record = parsed_object(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(bytes, json_text(*record));  // compact, "at" before "pid"
  EXPECT_EQ((*record)["pid"], ::getpid());
  // Not an equality, because the clock may move on between the two readings.
  EXPECT_GE((*record)["at"].get<std::int64_t>(), before);
  EXPECT_TRUE(is_workspace_open(seconds(45)));

  // From another process of the same user.
  const pid_t child = ::fork();
  // The record names the parent, which is still running because it waits for this child. The
  // result has to travel in the exit status, as a failed check in the child would not reach the
  // parent's test.
  if (child == 0) ::_exit(is_workspace_open(seconds(45)) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  say_workspace_closed();
  EXPECT_FALSE(fs::exists(open_record()));
  EXPECT_FALSE(is_workspace_open(seconds(45)));
  say_workspace_closed();  // already closed: no error
}

TEST_F(Mailbox, DiscardStaleAnswersRemovesOldEntriesOfTheExchangeFolders) {
  // Missing folders are simply nothing to discard, not an error.
  discard_stale_answers(seconds(100));  // no folders yet

  // Age decides here, not the name: a request, a claimed file, a temporary file and an unrelated
  // file all go.
  const std::vector<fs::path> old_ones = {
      outbox(),
      inbox(),
      root() / "taken" / (std::string(kId) + ".json"),
      root() / "inbox" / ".x.json.lm-tmp-0123456789abcdef",
      root() / "outbox" / "README",
  };
  const std::vector<fs::path> kept = {
      outbox(kOtherId),                // recent enough
      open_record(),                   // not in an exchange folder
      root() / "stray.json",           // nor is this
      root() / "taken" / "full" / "x"  // inside a folder that is not empty
  };
  for (const fs::path& path : old_ones) write_raw(path, "{}");
  for (const fs::path& path : kept) write_raw(path, "{}");
  fs::create_directories(root() / "outbox" / "empty");
  // Ageing comes after everything has been created, because adding an entry to a folder renews
  // that folder's own time.
  for (const fs::path& path : old_ones) age_file(path, 101);
  // These are all old as well. The first two stay because of where they lie, "full" because it
  // still holds a fresh file, and "empty" is the one that goes.
  for (const fs::path& path : {open_record(), root() / "stray.json", root() / "taken" / "full",
                               root() / "outbox" / "empty"}) {
    age_file(path, 101);
  }
  // With a limit of 100 seconds, 99 is kept while the 101 of the others is too old.
  age_file(outbox(kOtherId), 99);

  discard_stale_answers(seconds(100));
  for (const fs::path& path : old_ones) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(root() / "outbox" / "empty"));
}

}  // namespace
}  // namespace lanternfold::agents
