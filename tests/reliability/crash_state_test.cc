// Power cuts during whole exchanges: each exchange is recorded with strace on the real bridge,
// stand-in and library, every state a crash after each operation could leave is built under
// the model of tests/reliability/crash_state.h, and the real readers are run on each.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "tests/reliability/crash_state.h"
#include "tests/support/kit.h"

namespace lanternfold::test::crash {
namespace {

using agents::AiAppAnswer;
using agents::AiAppRequest;

// The files outside the mailbox that no exchange may touch.
void place_neighbours(const fs::path& home) {
  // The ASSERT macros leave only the function they stand in, and need it to return void. A failed
  // write here is reported, but the caller goes on.
  ASSERT_TRUE(write_file(home / "Documents" / "notes.txt", "the user's own"));
  ASSERT_TRUE(write_file(home / "Library" / "Application Support" / "Other" / "keep.json", "{}"));
}

// A home with no Library yet: every folder on the mailbox's way is made during the exchange.
void only_documents(const fs::path& home) {
  // This runs after place_neighbours, so Other/keep.json goes too, and Documents/notes.txt is the
  // only neighbour left in this home.
  fs::remove_all(home / "Library");
}

// What the clean-up finds: a request, an answer, a claimed file and staged leftovers, all old.
void leave_old_files(const fs::path& home) {
  // None of the mailbox calls below is given a folder, so HOME has to name this home before the
  // first of them.
  ScopedEnv env("HOME", home.string());
  AiAppRequest request;
  request.id = agents::new_request_id();
  request.key = "k";
  request.tool = "list_matters";
  request.sent_at = agents::timestamp_of(now_seconds() - 7200);
  agents::leave_request(request);
  agents::leave_answer(AiAppAnswer{agents::new_request_id(), false, "late", nullptr});
  agents::say_workspace_open();
  const fs::path root = mailbox_root(home);
  // The three staged files hold what an interrupted write leaves: a record cut off in the middle,
  // or nothing at all. Their names carry the ".lm-tmp-" that is_staged looks for.
  ASSERT_TRUE(write_file(root / "inbox" / ".x.json.lm-tmp-0123456789abcdef", "{\"id\":"));
  ASSERT_TRUE(write_file(root / "outbox" / ".y.json.lm-tmp-0123456789abcdef", ""));
  ASSERT_TRUE(write_file(root / ".open.json.lm-tmp-0123456789abcdef", "{\"at\""));
  ASSERT_TRUE(write_file(root / "taken" / (agents::new_request_id() + ".json"), "{}"));
  ::chmod((root / "taken").c_str(), 0700);
  // Ageing comes after every write into these folders, since a later write would give its file a
  // fresh time. 7200 seconds matches the two hours taken off the request's sent_at above.
  for (const char* folder : {"inbox", "outbox", "taken"}) {
    for (const std::string& name : entries_of(root / folder)) {
      ASSERT_TRUE(age_file(root / folder / name, 7200));
    }
  }
}

// The name does double duty: it is the key under which the recording is kept and the argument that
// tells the driver which exchange to play.
struct Exchange {
  const char* name;
  std::function<void(const fs::path&)> prepare;  // untraced: the state before
};

const std::vector<Exchange>& exchanges() {
  // An exchange with {} has an empty function and starts from a home that holds only the
  // neighbours.
  static const std::vector<Exchange> all = {{"answered", {}},
                                            {"withdrawn", only_documents},
                                            {"claimed", {}},
                                            {"reopened", {}},
                                            {"cleanup", leave_old_files}};
  return all;
}

// Each exchange is recorded once per run of this file and kept for every test.
struct Recorded {
  // Held by pointer, so that an entry can be moved into the map while the TempDir itself stays
  // where it is. It is kept beside the recording because the recording's paths lie in that home.
  std::unique_ptr<TempDir> home;
  Recording recording;
};

// Records on the first call for a name and returns the kept recording afterwards. The reference
// stays valid as others are added, since a std::map never moves its elements. No lock guards the
// map, so calls must come from one thread.
const Recording& recorded(const std::string& name) {
  static std::map<std::string, Recorded> done;
  if (const auto found = done.find(name); found != done.end()) return found->second.recording;
  Recorded entry;
  entry.home = std::make_unique<TempDir>();
  place_neighbours(entry.home->path());
  for (const Exchange& exchange : exchanges()) {
    // An empty std::function tests false; calling it would throw std::bad_function_call.
    if (exchange.name == name && exchange.prepare) exchange.prepare(entry.home->path());
  }
  // LeakSanitizer stops the threads of a process with ptrace, which a traced process refuses;
  // the other checks of a sanitizer build stay on in the traced processes.
  std::optional<ScopedEnv> no_leak_check;
  // The optional is declared outside this block so that the changed variable lasts until record()
  // below has run the driver, and is put back on return.
  if (kBuiltWithSanitizers) {
    // Options already set are kept and the new one is added after a colon: "halt_on_error=1"
    // becomes "halt_on_error=1:detect_leaks=0", and an unset variable gives ":detect_leaks=0".
    const char* options = std::getenv("ASAN_OPTIONS");
    no_leak_check.emplace("ASAN_OPTIONS",
                          std::string(options != nullptr ? options : "") + ":detect_leaks=0");
  }
  // LANTERNFOLD_CRASH_DRIVER names another build's driver, to explore its binaries instead
  // (an older commit's, say).
  const char* other = std::getenv("LANTERNFOLD_CRASH_DRIVER");
  // A variable that is set but empty counts as unset and leaves the driver named by the macro.
  const std::string driver = other != nullptr && *other != '\0' ? other : LANTERNFOLD_CRASH_DRIVER;
  entry.recording = record({driver, name, entry.home->path().string()}, entry.home->path());
  return done.emplace(name, std::move(entry)).first->second.recording;
}

// Works on the text of the paths alone, which matters because many recorded files no longer exist.
// A path outside the mailbox comes out starting with "..", so it matches none of the folder names
// compared with it.
fs::path relative_in_root(const Recording& recording, const fs::path& path) {
  return path.lexically_relative(mailbox_root(recording.home));
}

// True only for direct children: "inbox/a.json" has the parent "inbox", while the inbox itself has
// an empty parent and a file one folder deeper has a longer one.
bool in_folder(const Recording& recording, const fs::path& path, const char* folder) {
  return relative_in_root(recording, path).parent_path() == folder;
}

bool is_staged(const fs::path& path) {
  return path.filename().string().find(".lm-tmp-") != std::string::npos;
}

// The index is not checked, so it must come from a search of this same recording, not of one that
// without() has shortened.
const Operation& at(const Recording& recording, std::size_t index) {
  return recording.operations[index];
}

bool is_flush_of(const Operation& operation, const fs::path& folder) {
  return operation.step == Step::flush && operation.path == folder;
}

// The operation that made `index` durable: the same process's next one, when it flushes `folder`.
std::optional<std::size_t> flush_after(const Recording& recording, std::size_t index,
                                       const fs::path& folder) {
  // Operations of other processes may be interleaved and are skipped, but the process's own next
  // operation must be the flush. If a claim by process 100 is operation 4, and 5 belongs to
  // process 101, a flush of the folder by process 100 at 6 is found. Had process 100 done
  // something else at 6, nothing would be returned, even with a flush at 7.
  const std::optional<std::size_t> next = find_operation(
      recording, [&](const Operation& o) { return o.pid == at(recording, index).pid; }, index + 1);
  if (next && is_flush_of(at(recording, *next), folder)) return next;
  return std::nullopt;
}

// The request's commit into the inbox: the rename of its staged file.
std::optional<std::size_t> request_commit(const Recording& recording) {
  // A claim is a rename too, but it starts from the request's final name and ends in the taken
  // folder, so it fails both tests.
  return find_operation(recording, [&](const Operation& o) {
    return o.step == Step::rename && is_staged(o.path) && in_folder(recording, o.to, "inbox");
  });
}

// The folder flushes each rule rests on, by what each makes durable: a new folder's name (the
// parent flushed after it is made), a claim and a withdrawal (the inbox flushed after them), the
// open record's removal (the root flushed after it).
std::map<std::string, std::vector<std::size_t>> folder_flushes(const Recording& recording) {
  const fs::path root = mailbox_root(recording.home);
  std::map<std::string, std::vector<std::size_t>> flushes;
  for (std::size_t i = 0; i < recording.operations.size(); ++i) {
    const Operation& o = at(recording, i);
    const char* kind = nullptr;
    std::optional<std::size_t> flush;
    if (o.step == Step::make_folder) {
      kind = "a new folder's parent";
      flush = flush_after(recording, i, o.path.parent_path());
    } else if (o.step == Step::rename && in_folder(recording, o.path, "inbox") &&
               in_folder(recording, o.to, "taken")) {
      kind = "the inbox after a claim";
      // The folder that counts is the one the request left: until the inbox is flushed, a crash
      // can bring the old name back and the request is waiting again.
      flush = flush_after(recording, i, root / "inbox");
    } else if (o.step == Step::remove && in_folder(recording, o.path, "inbox")) {
      kind = "the inbox after a withdrawal";
      flush = flush_after(recording, i, o.path.parent_path());
    } else if (o.step == Step::remove && relative_in_root(recording, o.path) == "open.json") {
      kind = "the root after the open record's removal";
      flush = flush_after(recording, i, o.path.parent_path());
    }
    // The kind is null only when no branch was taken, and then there is no flush either, so a null
    // never becomes a key. A change with no flush right after it adds nothing, and a kind without
    // flushes has no entry.
    if (flush) flushes[kind].push_back(*flush);
  }
  return flushes;
}

// No index comes twice, because a flush is credited only to the operation just before it in its
// own process. The result is grouped by kind, so the indices need not ascend from one kind to the
// next.
std::vector<std::size_t> all_of(const std::map<std::string, std::vector<std::size_t>>& flushes) {
  std::vector<std::size_t> all;
  for (const auto& [kind, indices] : flushes) all.insert(all.end(), indices.begin(), indices.end());
  return all;
}

class CrashState : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so the question is asked once for all tests of this fixture. A skip in SetUp also
    // keeps the test's body from running. The parsing test below needs no strace and therefore
    // does not use the fixture.
    static const std::optional<std::string> refused = tracing_refused();
    if (refused) GTEST_SKIP() << *refused;
  }
};

TEST(CrashStateTrace, UnfinishedCallsDescriptorPathsAndFailuresAreRead) {
  const fs::path home = "/h";
  // "/h/in", "/h/in/.a", "/h/in/a", "/h/out", in strace's -xx spelling.
  const std::string in = R"(\x2f\x68\x2f\x69\x6e)";
  const std::string staged = R"(\x2e\x61)";
  // Process 101's failed call stands between the two halves of process 100's openat, so the halves
  // must be joined by process. Names given relative to a descriptor are resolved against the path
  // strace prints in its angle brackets: "in" under /h becomes /h/in.
  const std::string trace =
      "100 execve(\"\\x2f\\x62\\x2f\\x6c\\x61\\x6e\\x74\\x65\\x72\\x6e\\x66\\x6f\\x6c\\x64\\x2d"
      "\\x62\\x72\\x69\\x64\\x67\\x65\", [], 0x1 /* 1 vars */) = 0\n"
      "100 mkdirat(AT_FDCWD<\\x2f\\x68>, \"\\x69\\x6e\", 0700) = 0\n"
      "100 openat(3<" +
      in + ">, \"" + staged +
      "\", O_WRONLY|O_CREAT|O_EXCL, 0600 <unfinished ...>\n"
      "101 unlinkat(3<" +
      in +
      ">, \"\\x7a\", 0) = -1 ENOENT (No such file or directory)\n"
      "100 <... openat resumed>)           = 4<" +
      in + "\\x2f" + staged +
      ">\n"
      "100 write(4<" +
      in + "\\x2f" + staged +
      ">, \"\\x7b\\x7d\", 2) = 2\n"
      "100 fsync(4<" +
      in + "\\x2f" + staged +
      ">) = 0\n"
      "100 renameat(3<" +
      in + ">, \"" + staged + "\", 3<" + in +
      ">, \"\\x61\") = 0\n"
      "+++ exited with 0 +++\n"
      "100 write(1<\\x70\\x69\\x70\\x65\\x3a\\x5b\\x31\\x5d>, \"\\x0a\", 1) = 1\n"
      "100 unlink(\"\\x2f\\x65\\x74\\x63\\x2f\\x78\") = 0\n";
  const Recording recording = parse_trace(trace, home, {});
  // The five are the mkdirat, openat, write, fsync and renameat. The execve, the failed unlinkat,
  // the write to a pipe and the unlink outside the home are not among them. The assertion also
  // guards the indexing below.
  ASSERT_EQ(recording.operations.size(), 5u) << recording.lines;
  EXPECT_EQ(recording.operations[0].step, Step::make_folder);
  EXPECT_EQ(recording.operations[0].path, "/h/in");
  EXPECT_EQ(recording.operations[1].step, Step::make_file);
  EXPECT_EQ(recording.operations[1].path, "/h/in/.a");
  EXPECT_EQ(recording.operations[2].bytes, "{}");
  EXPECT_EQ(recording.operations[3].step, Step::flush);
  EXPECT_EQ(recording.operations[4].to, "/h/in/a");
  // Only the last part of the path given to execve is kept as the program's name.
  EXPECT_EQ(recording.programs.at(100), "lanternfold-bridge");
  // The failed removal changed nothing; the removal outside the home is noted.
  ASSERT_EQ(recording.outside.size(), 1u);
  EXPECT_NE(recording.outside[0].find("unlink("), std::string::npos);
}

TEST_F(CrashState, EveryCrashStateOfTheRecordedExchangesKeepsTheRules) {
  TempDir scratch;
  std::size_t operations = 0, states = 0, broken = 0, broken_before = 0, states_before = 0;
  std::map<std::string, std::size_t> by_flush;
  const auto started = std::chrono::steady_clock::now();
  double seconds = 0;
  for (const Exchange& exchange : exchanges()) {
    SCOPED_TRACE(exchange.name);
    const Recording& recording = recorded(exchange.name);
    // The message is evaluated only when the expectation fails, so element 0 is read only when the
    // list has one. The same holds for the other messages here that index a list.
    EXPECT_TRUE(recording.outside.empty()) << "changed outside the home: " << recording.outside[0];
    EXPECT_TRUE(recording.unmodelled.empty()) << "not modelled: " << recording.unmodelled[0];
    // What makes each exchange worth exploring is in its trace.
    const std::string name = exchange.name;
    if (name != "cleanup") {
      const bool writes = find_operation(recording, [](const Operation& o) {
                            return o.step == Step::rename && is_staged(o.path);
                          }).has_value();
      EXPECT_TRUE(writes) << "no durable write recorded";
    }
    // The reopened exchange is left out here because it need not leave a request.
    if (name == "answered" || name == "withdrawn" || name == "claimed") {
      EXPECT_TRUE(request_commit(recording).has_value()) << "no request recorded";
    }
    if (name == "cleanup") {
      // leave_old_files sets out three old records and three staged leftovers, so five is a floor
      // and not the exact count.
      EXPECT_GE(std::count_if(recording.operations.begin(), recording.operations.end(),
                              [](const Operation& o) { return o.step == Step::remove; }),
                5);
    }

    // Any value turns the listing on, even an empty one.
    if (std::getenv("LANTERNFOLD_CRASH_TRACE") != nullptr) {
      for (std::size_t i = 0; i < recording.operations.size(); ++i) {
        std::cout << describe(recording, i) << "\n";
      }
    }
    const Exploration after = explore(recording, scratch.path());
    EXPECT_TRUE(after.unresolved.empty()) << "the model lost track at " << after.unresolved[0];
    // This is the rule the test exists for: with every flush in place, no state a crash could
    // leave may break a rule.
    EXPECT_EQ(after.broken_states, 0u) << after.report();
    // The same exchange with those flushes taken out, all at once and one kind at a time, to
    // show that each is needed.
    const std::map<std::string, std::vector<std::size_t>> flushes = folder_flushes(recording);
    // The counts without flushes are only printed, not asserted. The test below is the one that
    // fails when a missing flush goes unnoticed.
    const Exploration before = explore(without(recording, all_of(flushes)), scratch.path());
    for (const auto& [kind, indices] : flushes) {
      // A kind's flushes are all taken out together, and its count is summed over the exchanges,
      // starting from zero when the kind is first seen.
      by_flush[kind] += explore(without(recording, indices), scratch.path()).broken_states;
    }
    std::cout << "crash states: " << exchange.name << ": " << after.operations
              << " operations recorded, " << after.states << " crash states explored"
              << (after.sampled ? " (partial data sampled, seed " + std::to_string(after.seed) + ")"
                                : "")
              << ", " << after.broken_states << " break a rule (" << before.broken_states << " of "
              << before.states << " without the folder flushes), "
              << after.seconds << " s\n";
    operations += after.operations;
    states += after.states;
    broken += after.broken_states;
    states_before += before.states;
    broken_before += before.broken_states;
    // The explorations with one kind taken out are not in this sum; the clock started at the top
    // covers them and the recording as well.
    seconds += after.seconds + before.seconds;
  }
  std::cout << "crash states: all five exchanges: " << operations << " operations, " << states
            << " states, " << broken << " broken; without the folder flushes " << broken_before
            << " of " << states_before << " broken; " << seconds << " s exploring\n";
  std::cout << "crash states: broken with only one kind of the folder flushes taken out:";
  const char* separator = " ";
  for (const auto& [kind, count] : by_flush) {
    std::cout << separator << kind << " " << count;
    separator = ", ";
  }
  std::cout << "; "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s recording and exploring in all\n";
}

// Taking one flush out of a real trace must let a power cut break the rule it keeps.
TEST_F(CrashState, TakingAFlushOutOfATraceBreaksTheRuleItKeeps) {
  struct Case {
    const char* name;
    const char* exchange;
    // Finds the flush by its role in the trace, since its index can differ from one recording to
    // the next. An empty result fails the test before anything is explored.
    std::function<std::optional<std::size_t>(const Recording&)> flush;
    const char* broken;  // what the report must say
  };
  const std::vector<Case> cases = {
      {"the staged request's flush before its rename", "answered",
       [](const Recording& r) -> std::optional<std::size_t> {
         const std::optional<std::size_t> commit = request_commit(r);
         if (!commit) return std::nullopt;
         // The flush comes before the rename, so it is recorded under the staged name, which is
         // the rename's source and not its destination.
         return find_operation(r, [&](const Operation& o) {
           return o.step == Step::flush && o.path == at(r, *commit).path;
         });
       },
       "torn"},
      {"the inbox's flush after the request's rename", "answered",
       [](const Recording& r) -> std::optional<std::size_t> {
         const std::optional<std::size_t> commit = request_commit(r);
         if (!commit) return std::nullopt;
         // The staged file's own flush does not cover its new name, which is an entry of the
         // inbox. Without this flush a crash can leave the inbox with no such request.
         return flush_after(r, *commit, mailbox_root(r.home) / "inbox");
       },
       "is lost"},
      {"the inbox's flush after a claim", "claimed",
       [](const Recording& r) -> std::optional<std::size_t> {
         const std::optional<std::size_t> claim = find_operation(r, [&](const Operation& o) {
           return o.step == Step::rename && in_folder(r, o.to, "taken");
         });
         if (!claim) return std::nullopt;
         return flush_after(r, *claim, mailbox_root(r.home) / "inbox");
       },
       "waiting again"},
      {"the inbox's flush after a withdrawal", "withdrawn",
       [](const Recording& r) -> std::optional<std::size_t> {
         const std::optional<std::size_t> removal = find_operation(r, [&](const Operation& o) {
           return o.step == Step::remove && in_folder(r, o.path, "inbox");
         });
         if (!removal) return std::nullopt;
         return flush_after(r, *removal, mailbox_root(r.home) / "inbox");
       },
       "waiting again"},
  };
  TempDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recording& recording = recorded(c.exchange);
    const std::optional<std::size_t> flush = c.flush(recording);
    ASSERT_TRUE(flush.has_value()) << "the trace holds no such flush";
    const Exploration exploration = explore(without(recording, {*flush}), scratch.path());
    // The index is described in the full recording; in the shortened one the same number would
    // stand for another operation.
    ASSERT_GT(exploration.broken_states, 0u) << "taking out " << describe(recording, *flush)
                                             << " went unnoticed: " << exploration.report();
    // Stops the test before front() and the resize below, both of which rely on at least one
    // broken state being kept.
    ASSERT_FALSE(exploration.broken.empty());
    const BrokenState& first = exploration.broken.front();
    EXPECT_NE(exploration.report().find(c.broken), std::string::npos) << exploration.report();
    EXPECT_FALSE(first.history.empty());
    std::cout << "crash states: without " << c.name << ": " << exploration.broken_states << " of "
              << exploration.states << " states break a rule\n";
    // Trimmed in a copy, so that the printed report shows a single state while the checks above
    // have searched the whole one.
    Exploration first_only = exploration;
    first_only.broken.resize(1);
    std::cout << "  the first, " << first_only.report();
  }
}

}  // namespace
}  // namespace lanternfold::test::crash
