// lanternfold-doctor: each broken set-up found by the check that must find it, with its fix;
// the folder verdicts equal to the bridge's for every case of the shared table, found without
// changing anything; a healthy set-up with the stand-in passing as the real binary.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "doctor/doctor_checks.h"
#include "platform/errors.h"
#include "tests/doctor/doctor_user.h"
#include "tests/support/folder_cases.h"
#include "tests/support/kit.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CaseFolder;

// Everything that would show a change below `top`: names, kinds, owners, modes, link targets.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  // Each entry is kept under its path relative to `top`, in a sorted map, so two snapshots compare
  // equal whatever order the file system lists the entries in.
  std::map<std::string, std::string> state;
  // The iterator does not follow links to folders by default, so a link counts as one entry and
  // what lies behind it stays out. A folder that cannot be opened makes it throw, which fails the
  // test.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    // lstat describes a link itself and not its target. st_mode holds the kind of file along with
    // the permissions, so a folder of mode 0700 owned by uid 1001 becomes "16832:1001", and a file
    // put in the place of a folder would show too.
    std::string what = std::to_string(status.st_mode) + ":" + std::to_string(status.st_uid);
    if (S_ISLNK(status.st_mode)) what += "->" + fs::read_symlink(it->path()).string();
    state[fs::relative(it->path(), top).string()] = what;
  }
  return state;
}

// The default, not refused and with nothing said, stands for folders that the bridge takes,
// whether as they are or after repairing them.
struct BridgeVerdict {
  bool refused = false;
  std::string said;
};

// What the bridge's openers make of the current HOME's mailbox (they may repair it).
BridgeVerdict bridge_verdict() {
  // Opens the mailbox and then its three exchange folders, in the order in which the first refusal
  // ends the attempt and gives its words. Without a mailbox there are no exchange folders to open,
  // and that is no refusal. Another kind of exception is not caught and fails the test.
  try {
    const std::optional<agents::Mailbox> mailbox = agents::open_mailbox(agents::MailboxUse::look);
    for (const char* name : {"inbox", "outbox", "taken"}) {
      if (mailbox) agents::open_exchange_folder(*mailbox, name, agents::MailboxUse::look);
    }
    return {};
  } catch (const platform::FolderRefused& error) {
    return {true, error.what()};
  }
}

// The pointers lead into `checks`, so the result is good as long as that vector lives and is not
// changed. A temporary vector will do where the result is used up in the same expression, as with
// `.empty()`.
std::vector<const Check*> with_status(const std::vector<Check>& checks, Status status) {
  std::vector<const Check*> found;
  for (const Check& check : checks) {
    if (check.status == status) found.push_back(&check);
  }
  return found;
}

std::string text_of(const std::vector<Check>& checks) {
  return text_report(checks, kProgramName);
}

TEST(DoctorFolders, EachVerdictIsTheBridgesAndNothingIsChanged) {
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  // Counts the rows really compared. Rows that need root are passed over without it, and the check
  // at the end keeps the test from passing with next to nothing looked at.
  int compared = 0;
  for (const test::FolderCase& c : test::folder_cases()) {
    SCOPED_TRACE(c.label);
    if (test::needs_root(c) && !test::is_root()) continue;
    test::FolderCaseHome home(place.value_or(fs::temp_directory_path()));
    home.spoil(c);
    // The snapshot starts above the home folder, since a row may spoil HOME's parent as well as
    // what lies below.
    const fs::path top = home.folder(CaseFolder::home_parent);
    const std::map<std::string, std::string> before = snapshot(top);
    const std::vector<Check> checks = check_mailbox(home.home().string(), ::geteuid());
    EXPECT_EQ(snapshot(top), before) << "the doctor changed something";
    // Has to come after both the doctor's run and the second snapshot. The bridge may repair a
    // mode, which would count as a change by the doctor, and had it run first the doctor would
    // find nothing left to report.
    const BridgeVerdict bridge = bridge_verdict();
    ++compared;

    const std::string folder = home.folder(c.folder).string();
    const std::vector<const Check*> problems = with_status(checks, Status::problem);
    const std::vector<const Check*> notes = with_status(checks, Status::note);
    // Doctor and bridge are compared with each other here, and the bridge with the table on the
    // next line, so a mistake that both share is found as well.
    EXPECT_EQ(!problems.empty(), bridge.refused) << text_of(checks) << bridge.said;
    EXPECT_EQ(bridge.refused, c.outcome == test::Outcome::refused) << bridge.said;
    switch (c.outcome) {
      case test::Outcome::refused:
        ASSERT_EQ(problems.size(), 1u) << text_of(checks);
        // Compares addresses: `problems` points into `checks`, so equality means that the one
        // problem is the very last check and that no folder was looked at after it.
        EXPECT_EQ(problems[0], &checks.back()) << "the walk goes on after a refused folder";
        EXPECT_EQ(problems[0]->id, "mailbox.folder");
        // rfind with position 0 tests for a beginning: it can match at the very start and nowhere
        // else. The doctor's line has to open with the folder at fault, while the bridge, further
        // down, quotes it somewhere in its sentence.
        EXPECT_EQ(problems[0]->says.rfind(folder + ": ", 0), 0u) << problems[0]->says;
        EXPECT_NE(problems[0]->says.find(c.reason), std::string::npos) << problems[0]->says;
        EXPECT_NE(bridge.said.find(c.reason), std::string::npos) << bridge.said;
        EXPECT_NE(bridge.said.find("\"" + folder + "\""), std::string::npos) << bridge.said;
        EXPECT_FALSE(problems[0]->fix.empty());
        // No fix hands a folder over or asks for root.
        EXPECT_EQ(problems[0]->fix.find("chown"), std::string::npos) << problems[0]->fix;
        EXPECT_EQ(problems[0]->fix.find("sudo"), std::string::npos) << problems[0]->fix;
        break;
      case test::Outcome::repaired:
        // The doctor changes nothing, so a mode that the bridge would put right is a note that
        // tells of it and not a problem.
        ASSERT_EQ(notes.size(), 1u) << text_of(checks);
        EXPECT_EQ(notes[0]->says.rfind(folder + ": ", 0), 0u) << notes[0]->says;
        EXPECT_NE(notes[0]->says.find(c.reason), std::string::npos) << notes[0]->says;
        EXPECT_NE(notes[0]->says.find("Lanternfold makes this 0700"), std::string::npos);
        // The mode is read after bridge_verdict() has run, so 0700 is the bridge's work; the equal
        // snapshots above have already shown that the doctor left the folder alone.
        EXPECT_EQ(test::mode_of(home.folder(c.folder)), 0700u) << "the bridge repairs it";
        break;
      case test::Outcome::used:
        EXPECT_TRUE(notes.empty()) << text_of(checks);
        break;
    }
  }
  EXPECT_GE(compared, 20);
}

TEST(DoctorFolders, FixesSayTheCommandForTheUsersOwnAndWhoToAskForAnothers) {
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  // `label` has to be the label of a row in the shared table, because folder_case() looks it up
  // there. The commands expected for the user's own folders end in an opening quote mark, so the
  // path that follows is quoted for the shell. The rows with another user's folder expect advice
  // in words.
  struct Case {
    const char* label;
    const char* fix;
    bool needs_root;
  } cases[] = {
      {"Library of the group", "Run: chmod go-w '", false},
      {"inbox a link", "Remove the link (rm '", false},
      {"outbox a file", "Move the file away (mv '", false},
      {"Application Support of another user", "ask whoever manages this computer", true},
      {"the home of another user", "own home folder: list your own", true},
      {"HOME's parent of another user", "own home folder: list your own", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Giving a folder to another user takes root, so these rows are left out for an ordinary user
    // and the others still run.
    if (c.needs_root && !test::is_root()) continue;
    test::FolderCaseHome home(place.value_or(fs::temp_directory_path()));
    home.spoil(test::folder_case(c.label));
    const std::vector<Check> checks = check_mailbox(home.home().string(), ::geteuid());
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back().status, Status::problem);
    EXPECT_NE(checks.back().fix.find(c.fix), std::string::npos) << checks.back().fix;
  }
}

// A sandboxed app hands its children its container as HOME: the doctor says so, as the bridge
// does, instead of walking a mailbox that can never be there.
TEST(DoctorFolders, AHomeInAnAppContainerIsTheSandbox) {
  test::TempDir root;
  // The temporary folder above it is no real home, so Library/Containers/<app>/Data within the
  // path is what there is to recognise a container by.
  const fs::path container = root.path() / "Library" / "Containers" / "com.example.app" / "Data";
  fs::create_directories(container);
  const std::vector<Check> checks = check_mailbox(container.string(), ::geteuid());
  // One check in all: the walk over the mailbox folders must not begin, or it would add checks of
  // folders that are missing here.
  ASSERT_EQ(checks.size(), 1u) << text_of(checks);
  EXPECT_EQ(checks[0].id, "mailbox.home");
  EXPECT_EQ(checks[0].status, Status::problem);
  EXPECT_NE(checks[0].says.find("sandbox"), std::string::npos) << checks[0].says;
}

// -- Broken set-ups --------------------------------------------------------------------------

// A set-up: the mailbox made and the workspace open, and a configuration file whose entry is
// healthy until a case spoils it.
class Installation {
 public:
  Installation() {
    // The broken set-ups test searches reports for the beginning of this key, "a-key-of-24", to
    // see that it is not shown. Changing the key here means changing the search there, or that
    // search would find nothing whatever was printed.
    entry_ = {{"command", LANTERNFOLD_BRIDGE_BINARY},
              {"env", {{"LANTERNFOLD_KEY", "a-key-of-24-characters!!"}, {"HOME", home()}}}};
  }
  std::string home() const { return home_.home().string(); }
  const test::FolderCaseHome& folders() const { return home_; }
  // Changes made through this reference reach the doctor when write() is called after them; the
  // constructor writes no file.
  json& entry() { return entry_; }
  fs::path config() const { return dir_.path() / "config.json"; }
  const fs::path& dir() const { return dir_.path(); }

  // Writes the configuration; `text` instead of the entry when given.
  void write(const std::optional<std::string>& text = std::nullopt) const {
    // `text` goes to the file as it is, which is how a case can hand over malformed JSON or a
    // differently shaped setup. Otherwise the entry as it stands now is written under
    // "mcpServers".
    test::write_file(config(),
                     text ? *text : json{{"mcpServers", {{"lanternfold", entry_}}}}.dump(2));
  }

  std::vector<Check> run(Options options = {}) const {
    // A caller's own path is kept; the default options get this set-up's file.
    if (!options.config) options.config = config();
    // The environment handed to the checks is made up here and holds two variables, so the result
    // does not hang on what the tests were started with. The user is the one running the tests,
    // whose folders these are.
    Surroundings surroundings;
    surroundings.environment = {{"HOME", home()}, {"PATH", "/usr/bin:/bin"}};
    surroundings.user = ::geteuid();
    surroundings.answer_wait = std::chrono::milliseconds(2'000);
    return run_checks(options, surroundings);
  }

 private:
  test::TempDir dir_;
  test::FolderCaseHome home_;
  json entry_;
};

// One row of the table. `spoil` gets a healthy set-up and has to call write() itself after its
// change, as there is no configuration file before that. The three texts are matched against the
// first problem in the report.
struct Broken {
  const char* label;
  std::function<void(Installation&)> spoil;
  const char* check;  // the check that must say "problem"
  const char* says;   // words of what it says
  const char* fix;    // words of its fix
};

// The rows are built once, on the first call, and returned by reference. Their order counts: the
// test strings their problem lines together in this order and compares the whole with one golden
// file.
const std::vector<Broken>& broken_setups() {
  // Columns count from 1, and in characters. In the second row é takes two bytes, yet the stray 2
  // is reported at column 25: `{"mcpServers": ` fills 1 to 15, `{"lé": 1 ` fills 16 to 24. Counted
  // in bytes it would be 26.
  static const std::vector<Broken> cases = {
      {"bad JSON: a comma before }",
       [](Installation& s) {
         s.write(
             "{\n  // from the app\n  \"mcpServers\": {\n    \"lanternfold\": "
             "{\"command\": \"/bin/true\",}\n  }\n}\n");
       },
       "config.file", "line 4, column 44", "a comma before } or ] is not"},
      {"bad JSON: column counted in characters",
       [](Installation& s) { s.write("{\"mcpServers\": {\"l\xc3\xa9\": 1 2}}"); }, "config.file",
       "line 1, column 25", "Correct the file at line 1, column 25"},
      {"no bridge entry",
       [](Installation& s) {
         // The file is valid and has an entry, but one that starts another program. An entry is
         // recognised by its command and not by its name, so the fix points to --server for naming
         // one outright.
         s.write(R"({"mcpServers": {"other": {"command": "/usr/bin/other"}}})");
       },
       "config.entry", "No entry starts lanternfold-bridge", "--server NAME"},
      {"several bridge entries",
       [](Installation& s) {
         // The two entries stand under different top-level names, "mcpServers" and "servers". Both
         // places are searched, and with two candidates the doctor lists them instead of choosing
         // one.
         s.write(
             json{{"mcpServers", {{"one", s.entry()}}}, {"servers", {{"two", s.entry()}}}}.dump());
       },
       "config.entry", "\"one\", \"two\"", "--server NAME"},
      {"a command that is not there",
       [](Installation& s) {
         // The file name stays lanternfold-bridge so that the entry is still recognised as the
         // bridge's and the run gets as far as checking the command.
         s.entry()["command"] = (s.dir() / "missing" / "lanternfold-bridge").string();
         s.write();
       },
       "config.command", "is not there", "copy this app's setup again"},
      {"a command that is not executable",
       [](Installation& s) {
         const fs::path command = s.dir() / "lanternfold-bridge";
         test::write_file(command, "#!/bin/sh\n");
         // Mode 0600: the file is there and can be read, so the missing execute permission is the
         // one thing wrong with it.
         fs::permissions(command, fs::perms::owner_read | fs::perms::owner_write);
         s.entry()["command"] = command.string();
         s.write();
       },
       "config.command", "may not be run", "chmod +x '"},
      {"a command without its full path",
       [](Installation& s) {
         s.entry()["command"] = "lanternfold-bridge";
         s.write();
       },
       "config.command", "not a full path", "Give the full path"},
      {"args present",
       [](Installation& s) {
         // A braced list with one string becomes a json array, here ["--verbose"], hence "1
         // argument". An empty array is accepted, as the test with comments and variables shows.
         s.entry()["args"] = {"--verbose"};
         s.write();
       },
       "config.args", "1 argument", "Remove \"args\""},
      {"key missing",
       [](Installation& s) {
         s.entry()["env"].erase("LANTERNFOLD_KEY");
         s.write();
       },
       "config.key", "no LANTERNFOLD_KEY", "copy this app's setup again"},
      {"key with a trailing space",
       [](Installation& s) {
         // Five characters and the space make the 6 that the message gives. The length helps to
         // find the mistake without showing the key.
         s.entry()["env"]["LANTERNFOLD_KEY"] = "a-key ";
         s.write();
       },
       "config.key", "ends with a space (6 characters", "Remove the spaces and line breaks"},
      {"key with a trailing newline",
       [](Installation& s) {
         // When the entry is written out, the line break becomes \n inside the JSON string. The
         // file therefore stays valid and the problem is found by the check of the key, not by the
         // one of the file.
         s.entry()["env"]["LANTERNFOLD_KEY"] = "a-key\n";
         s.write();
       },
       "config.key", "ends with a line break", "Remove the spaces and line breaks"},
      {"key in quotes of its own",
       [](Installation& s) {
         s.entry()["env"]["LANTERNFOLD_KEY"] = "\"a-key\"";
         s.write();
       },
       "config.key", "wrapped in quotes", "Remove the quote marks"},
      {"HOME missing from env",
       [](Installation& s) {
         // run() does give the doctor a HOME of its own, but that does not make up for one missing
         // from the setup.
         s.entry()["env"].erase("HOME");
         s.write();
       },
       "config.home", "does not list HOME", "Add \"HOME\": \""},
      {"HOME relative",
       [](Installation& s) {
         s.entry()["env"]["HOME"] = "Users/ann";
         s.write();
       },
       "config.home", "not a full path", "full path of your home folder"},
      {"no open record",
       [](Installation& s) {
         // The home comes with an open record, which is why the healthy set-up passes this check
         // and the case has to remove it.
         fs::remove(s.folders().folder(CaseFolder::ai_apps) / "open.json");
         s.write();
       },
       "workspace.open", "Lanternfold is not open", "Open Lanternfold"},
      {"a dead pid",
       [](Installation& s) {
         // The time is fresh and the process has ended, so the process id alone decides this case.
         // The two cases after it turn this round: they use the id of the running test with a time
         // that is an hour off.
         test::write_file(
             s.folders().folder(CaseFolder::ai_apps) / "open.json",
             json{{"at", test::now_seconds()}, {"pid", test::ended_process_id()}}.dump());
         s.write();
       },
       "workspace.open", "quit without saying so", "Open it again"},
      {"a record dated ahead",
       [](Installation& s) {
         test::write_file(s.folders().folder(CaseFolder::ai_apps) / "open.json",
                          json{{"at", test::now_seconds() + 3600}, {"pid", ::getpid()}}.dump());
         s.write();
       },
       "workspace.open", "dated", "date and time"},
      {"a record left long ago",
       [](Installation& s) {
         // The process is alive, yet a record an hour old still counts as left behind. Ids are
         // used again by the system, so a living process is no proof that it is the one that wrote
         // the record.
         test::write_file(s.folders().folder(CaseFolder::ai_apps) / "open.json",
                          json{{"at", test::now_seconds() - 3600}, {"pid", ::getpid()}}.dump());
         s.write();
       },
       "workspace.open", "quit without saying so", "Open it again"},
  };
  return cases;
}

// `text` with the digits of every "<lead>DIGITS<tail>" made `placeholder`.
std::string numbers_as(std::string text, const std::string& lead, const std::string& tail,
                       const std::string& placeholder) {
  // For lead "written ", tail " s" and placeholder "<N>", the text "written 3600 s ago" has its
  // digits at 8 to 11, " s" follows at 12, and it becomes "written <N> s ago". Without digits, or
  // with something else after them, the text stays as it is. An empty tail matches anywhere, even
  // at the end of the text.
  for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    const std::size_t digits = at + lead.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits && text.compare(end, tail.size(), tail) == 0)
      text.replace(digits, end - digits, placeholder);
  }
  return text;
}

// The problem lines of a report with the set-up's own paths and numbers put as placeholders.
std::string pinned(const std::vector<Check>& checks, const Installation& setup) {
  std::vector<Check> problems;
  for (const Check& check : checks) {
    if (check.status == Status::problem) problems.push_back(check);
  }
  std::string text = text_report(problems, kProgramName);
  // The report ends in a line break, so the search starts one place before it and finds the break
  // that ends the line above the summary. In "a\nsum\n" it starts at 4, finds 1, and erasing from
  // 2 leaves "a\n".
  text.erase(text.rfind('\n', text.size() - 2) + 1);  // the summary line, counted elsewhere
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{setup.home(), "<HOME>"},
                                                        {setup.dir().string(), "<DIR>"},
                                                        {LANTERNFOLD_BRIDGE_BINARY, "<BRIDGE>"}}) {
    // Searches from the beginning after each replacement. It comes to an end because no
    // placeholder contains the path it replaces; a path added to this list has to keep to that and
    // must not be empty.
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
  }
  // Process ids and ages in seconds differ from run to run, so they have to go before the text can
  // be compared with a fixed file.
  text = numbers_as(text, "process ", "", "<PID>");
  text = numbers_as(text, "written ", " s", "<N>");
  return numbers_as(text, "dated ", " s", "<N>");
}

TEST(DoctorSetups, EachBrokenSetUpIsAProblemOfItsCheckWithItsFix) {
  // A search path without the bridge: the fix for a bare command names one found there, and an
  // installed package would put one in /usr/bin.
  const test::TempDir no_bridge;
  const test::ScopedEnv path("PATH", no_bridge.path().string());
  std::string pinned_text;
  for (const Broken& broken : broken_setups()) {
    SCOPED_TRACE(broken.label);
    // A new set-up for each row, so that what one case spoils does not reach the next.
    Installation setup;
    broken.spoil(setup);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Check> checks = setup.run();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const std::vector<const Check*> problems = with_status(checks, Status::problem);
    ASSERT_FALSE(problems.empty()) << text_report(checks, kProgramName);
    // The first problem has to be the one the row names. Others may follow from it, and their
    // words are held by the golden text instead.
    const Check& first = *problems.front();
    EXPECT_EQ(first.id, broken.check) << text_report(checks, kProgramName);
    EXPECT_NE(first.says.find(broken.says), std::string::npos) << first.says;
    EXPECT_NE(first.fix.find(broken.fix), std::string::npos) << first.fix;
    EXPECT_EQ(exit_status(checks), 1);
    // Nothing was started: the live check waits for the static checks to pass.
    EXPECT_EQ(checks.back().id, "live.command");
    EXPECT_EQ(checks.back().status, Status::note);
    EXPECT_EQ(std::string(first.says).find("a-key-of-24"), std::string::npos) << "the key shown";
    pinned_text += std::string("# ") + broken.label + "\n" + pinned(checks, setup);
    // The time taken is printed for the reader and not tested, so a slow machine does not fail
    // here.
    std::cout << "doctor: " << broken.label << ": " << took.count() << " us\n";
  }
  // Compares the wording of all the problems at once. A changed message, a new row or a different
  // order of rows has to be carried over into doctor_problems.txt.
  EXPECT_EQ(pinned_text, test::golden_text("doctor_problems.txt"));
}

TEST(DoctorSetups, CommentsAndVariablesAreAcceptedAndNotedAndTheKeyIsNeverShown) {
  Installation setup;
  // Written by hand because json's dump produces no comments. One text holds several things that
  // have to be accepted: both kinds of comment, "servers" as the top-level name, an entry not
  // named after the product, empty "args" and a variable as HOME.
  setup.write("{\n  /* the app's own */\n  \"servers\": {\n    \"lf\": {\"command\": \"" +
              std::string(LANTERNFOLD_BRIDGE_BINARY) +
              "\", // the bridge\n      \"args\": [],\n      \"env\": {\"LANTERNFOLD_KEY\": "
              "\"secret-key-value\", \"HOME\": \"${userHome}\"}}\n  }\n}\n");
  std::optional<doctor::Setup> found;
  const std::vector<Check> checks = check_setup(setup.config(), std::nullopt, {}, found);
  EXPECT_TRUE(with_status(checks, Status::problem).empty()) << text_report(checks, kProgramName);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "lf");
  const std::string report = text_report(checks, kProgramName) + json_report(checks);
  EXPECT_EQ(report.find("secret-key-value"), std::string::npos);
  // "secret-key-value" has 16 characters: the report gives the length where the key would stand.
  EXPECT_NE(report.find("(16 characters"), std::string::npos) << report;
  EXPECT_NE(report.find("note    config.variables"), std::string::npos) << report;
  EXPECT_NE(report.find("note    config.home"), std::string::npos) << report;
  // The variable is not taken for HOME: the doctor's own is checked instead.
  EXPECT_EQ(bridge_home(found, {{"HOME", "/home/own"}}), "/home/own");
}

TEST(DoctorSetups, ServerNamesTheEntryAmongSeveral) {
  Installation setup;
  // The same two candidates without a name would be the "several bridge entries" problem; the name
  // given to check_setup settles it.
  setup.write(json{{"mcpServers", {{"one", setup.entry()}, {"two", setup.entry()}}}}.dump());
  std::optional<doctor::Setup> found;
  EXPECT_TRUE(
      with_status(check_setup(setup.config(), std::string("two"), {}, found), Status::problem)
          .empty());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "two");
  // A name that no entry has is a problem even though two usable entries are there: the doctor
  // does not fall back on one of them.
  const std::vector<Check> missing = check_setup(setup.config(), std::string("three"), {}, found);
  EXPECT_EQ(missing.back().status, Status::problem);
  EXPECT_NE(missing.back().says.find("No entry is named \"three\""), std::string::npos);
}

// The README's setup example is what users copy: with only its placeholders filled in, the
// doctor must find nothing wrong with it.
TEST(DoctorSetups, TheReadmesSetupExamplePasses) {
  const std::string readme = test::read_file(std::string(LANTERNFOLD_SOURCE_DIR) + "/README.md");
  // The example is the first ```json block after this heading, so renaming the heading, or putting
  // another such block before the setup, breaks the test.
  const std::size_t section = readme.find("## Configuring an AI desktop application");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = readme.find("```json", section);
  ASSERT_NE(open, std::string::npos);
  // Goes on after the end of the fence line, so the fence is not part of the example; the text
  // then runs up to the next fence.
  const std::size_t begin = readme.find('\n', open) + 1;
  std::string example = readme.substr(begin, readme.find("```", begin) - begin);
  test::TempDir home;
  const std::map<std::string, std::string> placeholders = {
      {"/Applications/Lanternfold.app/Contents/MacOS/lanternfold-bridge",
       LANTERNFOLD_BRIDGE_BINARY},
      {"<the connection key Lanternfold gave this app>", "0123456789abcdef0123456789abcdef"},
      {"/Users/<your user name>", home.path().string()}};
  for (const auto& [placeholder, value] : placeholders) {
    const std::size_t at = example.find(placeholder);
    // A placeholder that is no longer in the README stops the test here by name. Otherwise the
    // example would go to the doctor partly filled in, and the failure would be harder to trace.
    ASSERT_NE(at, std::string::npos) << placeholder << " is not in the example";
    example.replace(at, placeholder.size(), value);
  }
  const fs::path config = home.path() / "client.json";
  ASSERT_TRUE(test::write_file(config, example));
  std::optional<doctor::Setup> found;
  const std::vector<Check> checks = check_setup(config, std::nullopt, {}, found);
  EXPECT_TRUE(with_status(checks, Status::problem).empty()) << text_report(checks, kProgramName);
  // No problem is not enough for HOME: a value that the doctor cannot use as a path, such as a
  // variable, gives a note and no problem, so "ok" is asked for.
  EXPECT_NE(text_report(checks, kProgramName).find("ok      config.home"), std::string::npos)
      << text_report(checks, kProgramName);
}

// -- The live check --------------------------------------------------------------------------

// A stand-in for a broken bridge: a shell script named lanternfold-bridge.
fs::path script(const fs::path& dir, const std::string& body) {
  const fs::path path = dir / "lanternfold-bridge";
  test::write_file(path, "#!/bin/sh\n" + body);
  // Mode 0700 is enough here, because check_live runs inside the test process and the user who
  // wrote the script is the one who starts it.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(DoctorLive, ABridgeThatIsSilentOrTalksOnStandardErrorIsAProblem) {
  test::TempDir dir;
  LiveSurroundings surroundings;
  surroundings.environment = {{"PATH", "/usr/bin:/bin"}};
  // The silent case has to wait this out in full, so it is short. The message gives the same wait
  // as 0.1 s.
  surroundings.answer_wait = std::chrono::milliseconds(100);
  // In the second row `exec` hands the process over to the real bridge, so the line on standard
  // error is all that is wrong. In the last row the bridge runs without `exec`: it answers
  // properly, the shell lives on after it, and the shell's `exit 3` is the status that the doctor
  // sees.
  struct Case {
    const char* label;
    std::string body;
    const char* says;
  } cases[] = {
      {"silent", "exec cat >/dev/null\n", "no answer to initialize within 0.1 s"},
      {"talking on standard error",
       "echo 'something went wrong' >&2\nexec " + std::string(LANTERNFOLD_BRIDGE_BINARY) + "\n",
       "wrote on standard error: \"something went wrong\""},
      {"failing at the end", std::string(LANTERNFOLD_BRIDGE_BINARY) + "\nexit 3\n",
       "ended with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path command = script(dir.path(), c.body);
    const std::vector<Check> checks = check_live(command.string(), {}, surroundings, false);
    ASSERT_FALSE(checks.empty());
    // The report opens with the file that was started, so that the reader can tell which program
    // the problem after it is about.
    EXPECT_EQ(checks.front().id, "live.command");
    EXPECT_NE(checks.front().says.find(command.string()), std::string::npos) << "which file ran";
    EXPECT_EQ(checks.back().id, "live.env-only.handshake");
    EXPECT_EQ(checks.back().status, Status::problem);
    EXPECT_NE(checks.back().says.find(c.says), std::string::npos) << checks.back().says;
  }
}

TEST(DoctorLive, TheSecondStartPassesTheDoctorsEnvironmentUnderTheSetups) {
  test::TempDir dir;
  const fs::path seen = dir.path() / "seen";
  // Records what it was started with, then serves as the real bridge does.
  const fs::path command =
      script(dir.path(), "env >> '" + seen.string() + "'\necho --- >> '" + seen.string() +
                             "'\nexec " + std::string(LANTERNFOLD_BRIDGE_BINARY) + "\n");
  LiveSurroundings surroundings;
  // HOME is here and in the setup with different values, to show which one wins. USER and EDITOR
  // are here alone: the second start is to pass on the one and not the other, so it does not hand
  // over the doctor's whole environment.
  surroundings.environment = {
      {"HOME", "/home/doctor"}, {"USER", "doctor"}, {"PATH", "/usr/bin:/bin"}, {"EDITOR", "vi"}};
  const std::vector<Check> checks = check_live(
      command.string(), {{"LANTERNFOLD_KEY", "k"}, {"HOME", "/home/listed"}}, surroundings, false);
  const std::string starts = test::read_file(seen);
  const std::string first = starts.substr(0, starts.find("---"));
  // Skips the three dashes and their line break. What is left is the whole rest of the file and
  // not one start, so the search for EDITOR covers each later start recorded there too.
  const std::string second = starts.substr(starts.find("---") + 4);
  EXPECT_NE(first.find("HOME=/home/listed"), std::string::npos) << first;
  EXPECT_EQ(first.find("USER="), std::string::npos) << first;
  EXPECT_NE(second.find("HOME=/home/listed"), std::string::npos) << second;
  EXPECT_NE(second.find("USER=doctor"), std::string::npos) << second;
  EXPECT_EQ(second.find("EDITOR"), std::string::npos) << second;
  EXPECT_NE(text_report(checks, kProgramName).find("ok      live.full-env.handshake"),
            std::string::npos)
      << text_report(checks, kProgramName);
}

// -- The real binary -------------------------------------------------------------------------

TEST(DoctorProcess, AHealthySetUpWithTheStandInPassesWithItsCall) {
  const test::DoctorUser user;
  if (!user.usable()) GTEST_SKIP() << user.why_not();
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  test::TempDir dir(place.value_or(fs::temp_directory_path()));
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::string key = "doctor-test-key";
  // The build may lie where only root may pass: the user runs copies.
  const fs::path bridge = test::copy_for_others(LANTERNFOLD_BRIDGE_BINARY, dir.path() / "programs");
  const fs::path standin_binary =
      test::copy_for_others(LANTERNFOLD_STANDIN_BINARY, dir.path() / "programs");
  const fs::path sample =
      test::copy_for_others(std::string(LANTERNFOLD_SOURCE_DIR) + "/tools/sample-workspace.json",
                            dir.path() / "programs");
  const fs::path config = dir.path() / "config.json";
  test::write_file(config,
                   json{{"mcpServers",
                         {{"lanternfold",
                           {{"command", bridge.string()},
                            {"env", {{"LANTERNFOLD_KEY", key}, {"HOME", home.string()}}}}}}}}
                       .dump(2));
  user.give(dir.path());
  test::ChildProcess standin =
      user.start(standin_binary.string(), {"--home", home.string(), "--sample", sample.string()},
                 {{"LANTERNFOLD_KEY", key}});
  // The doctor may start once the workspace is open; before that it would report a problem and end
  // with 1.
  ASSERT_TRUE(test::standin_became_ready(standin));
  const test::Environment environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};

  test::ChildProcess doctor = user.doctor({"--config", config.string(), "--call"}, environment);
  const test::ChildEnding text = doctor.finish();
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  // A line of the report begins with its status, so the line break in front makes this match
  // problem lines and not the words "No problem found" that are expected below.
  EXPECT_EQ(text.out.find("\nproblem"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("ok      live.call: list_matters answered in"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("note    live.caller"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("No problem found"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find(key), std::string::npos) << "the key shown";
  // The note about giving up root appears when the doctor was started as root; for an ordinary
  // user there is nothing to tell.
  if (test::is_root()) {
    EXPECT_NE(text.out.find("note    doctor.user: Run as root: gave up root and checked as " +
                            user.name() + " (uid " + std::to_string(user.uid()) + ")"),
              std::string::npos)
        << text.out;
  }

  test::ChildProcess as_json = user.doctor({"--config", config.string(), "--json"}, environment);
  const test::ChildEnding ending = as_json.finish();
  EXPECT_EQ(ending.status, 0);
  const json report = json::parse(ending.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << ending.out;
  EXPECT_EQ(report["ok"], true);
  ASSERT_TRUE(report["checks"].is_array());
  for (const json& check : report["checks"]) {
    // Each check has these four members and no more: check, status, says and fix. A program that
    // reads the report can count on `fix` being there, as an empty string where there is nothing
    // to do.
    EXPECT_EQ(check.size(), 4u) << check;
    EXPECT_TRUE(check["check"].is_string() && check["says"].is_string()) << check;
    EXPECT_TRUE(check["status"] == "ok" || check["status"] == "note") << check;
    EXPECT_EQ(check["fix"], "") << check;
  }
}

TEST(DoctorProcess, AProblemExitsOneAndAUsageErrorTwo) {
  const test::DoctorUser user;
  if (!user.usable()) GTEST_SKIP() << user.why_not();
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  test::TempDir dir(place.value_or(fs::temp_directory_path()));
  const fs::path config = dir.path() / "config.json";
  test::write_file(config, "{\"mcpServers\": {\"lanternfold\": {\"command\": \"x\",}}}");
  user.give(dir.path());
  test::ChildProcess broken =
      user.doctor({"--config", config.string(), "--json"}, {{"HOME", dir.path().string()}});
  const test::ChildEnding problem = broken.finish();
  EXPECT_EQ(problem.status, 1);
  const json report = json::parse(problem.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << problem.out;
  EXPECT_EQ(report["ok"], false);
  const std::size_t first = test::is_root() ? 1 : 0;  // after the note of whom it checked as
  EXPECT_EQ(report["checks"][first]["check"], "config.file");
  EXPECT_EQ(report["checks"][first]["status"], "problem");
  EXPECT_NE(report["checks"][first]["fix"].get<std::string>(), "");

  // `--bogus` is unknown, and the other three lack the value that has to follow. These runs need
  // no prepared user, because the doctor ends at its arguments; that also holds when the tests run
  // as root. The usage goes to standard error, so a program reading the report gets nothing that
  // it could take for one.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--bogus"}, {"--config"}, {"--server"}, {"--user"}}) {
    test::ChildProcess usage(LANTERNFOLD_DOCTOR_BINARY, args, {});
    const test::ChildEnding ending = usage.finish();
    EXPECT_EQ(ending.status, 2) << args[0];
    EXPECT_NE(ending.err.find(kUsage), std::string::npos) << ending.err;
    EXPECT_EQ(ending.out, "");
  }
  // Help that was asked for is no error: it ends with 0 and goes to standard output, where it has
  // to equal the golden text to the byte.
  test::ChildProcess help(LANTERNFOLD_DOCTOR_BINARY, {"--help"}, {});
  const test::ChildEnding ending = help.finish();
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out, test::golden_text("doctor_usage.txt"));
}

}  // namespace
}  // namespace lanternfold::doctor
