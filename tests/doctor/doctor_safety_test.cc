// lanternfold-doctor on hostile ground: run as root it reads and starts things only as the
// named user; the key shows in no output; the setup file and all a started command writes are
// bounded, and what the command started is ended with it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor/doctor_checks.h"
#include "tests/doctor/doctor_user.h"
#include "tests/support/kit.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An executable shell script named lanternfold-bridge in `dir`.
fs::path script(const fs::path& dir, const std::string& body) {
  // The file name is fixed, so a second script in the same `dir` takes the place of the first. The
  // live cases lean on that and reuse one path for one body after another; a test that needs two
  // scripts side by side gives each its own folder.
  const fs::path path = dir / "lanternfold-bridge";
  test::write_file(path, "#!/bin/sh\n" + body);
  // Replaces the whole mode with 0755. Read permission is needed as well as execute: the kernel
  // starts /bin/sh, which then opens the script by its path as the user who runs it.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// Text of a setup with one entry, `lanternfold`. It goes through json, so a quote or backslash in
// a path or key comes out escaped and the file stays valid; a test that needs malformed text, such
// as the broken keys further down, writes its string by hand.
std::string setup_text(const std::string& command, const std::string& home,
                       const std::string& key) {
  // The nesting of the braces matters. nlohmann::json makes an object of a list whose elements are
  // all pairs that begin with a string, so the extra pair of braces around `{"lanternfold", ...}`
  // gives an object with one member; without it the list would become an array.
  return json{{"mcpServers",
               {{"lanternfold",
                 {{"command", command}, {"env", {{"LANTERNFOLD_KEY", key}, {"HOME", home}}}}}}}}
      .dump(2);
}

// Both streams as one string, so that a single search for a secret covers whatever the doctor
// printed, wherever it printed it.
std::string both(const test::ChildEnding& ending) {
  return ending.out + ending.err;
}

// -- Root ------------------------------------------------------------------------------------

TEST(DoctorAsRoot, ItChecksOnlyAsTheUserNamedAndNeverAsRoot) {
  const test::DoctorUser user;
  if (!user.usable()) GTEST_SKIP() << user.why_not();
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool as_root;  // run as root (when the tests are); else as the ordinary user
    const char* says;
  } cases[] = {
      {"root without --user", {}, true, "run it as the user whose AI app it is, or name that"},
      {"--user root", {"--user", "root"}, false, "never as root"},
      {"--user of no one", {"--user", "no-such-user-lf"}, false, "there is no user"},
      {"--user of another, without root", {"--user", "nobody"}, false, "without root the doctor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Passes over this row alone; GTEST_SKIP would end the test and lose the rows that an ordinary
    // user can run.
    if (c.as_root && !test::is_root()) continue;
    std::vector<std::string> args = c.args;
    // Each row also names a file that exists, can be read and is no setup. A doctor that opened it
    // before settling whom to run as would report a problem on standard output and end with 1;
    // status 2 with nothing on standard output shows that it stopped at its arguments.
    args.insert(args.end(), {"--config", "/etc/passwd"});
    test::ChildProcess doctor = c.as_root ? test::ChildProcess(LANTERNFOLD_DOCTOR_BINARY, args, {})
                                          : user.start(LANTERNFOLD_DOCTOR_BINARY, args, {});
    const test::ChildEnding ending = doctor.finish();
    EXPECT_EQ(ending.status, 2) << both(ending);
    EXPECT_EQ(ending.out, "");
    EXPECT_NE(ending.err.find(c.says), std::string::npos) << ending.err;
  }
}

// Two real users: the doctor runs as root for ann, on setups that bob wrote and one of ann's
// own. The marker command records who ran it; bob's files must stay unread.
class DoctorForAnn : public ::testing::Test {
 protected:
  // Runs as root and builds one tree: `marks` for the record of starts, `programs` for copies of
  // the binaries, and folders that are handed to ann and bob once they are filled. GTEST_SKIP
  // returns from here and the test body is then not run, which matters because `top_` may still be
  // empty and path() reads it without asking.
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "two real users need root";
    if (!ann_.made() || !bob_.made()) GTEST_SKIP() << ann_.problem() << bob_.problem();
    const std::optional<fs::path> place = test::place_nobody_can_reach();
    if (!place) GTEST_SKIP() << "no temporary folder that other users can reach";
    top_.emplace(*place);
    // Mode 0711: ann and bob can pass through to a path they are given, but only the owner can
    // list what lies here.
    fs::permissions(top_->path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(marks());
    // Mode 01777, like /tmp. Whoever starts the marker has to be able to create `ran` here, so
    // that a mistaken start as root leaves its line just as a start as ann does; the sticky bit
    // keeps one user from removing another's file.
    fs::permissions(marks(), fs::perms::all | fs::perms::sticky_bit);
    for (const char* folder : {"ann", "bob", "bob-bin"}) fs::create_directories(path(folder));
    // The tests search the doctor's output for these words to see whether the file was read.
    test::write_file(path("bob") / "secret.txt", "bob's secret words");
    // The build may lie where only root may pass: the users run copies.
    bridge_ = test::copy_for_others(LANTERNFOLD_BRIDGE_BINARY, path("programs"));
    standin_ = test::copy_for_others(LANTERNFOLD_STANDIN_BINARY, path("programs"));
    sample_ = test::copy_for_others(
        std::string(LANTERNFOLD_SOURCE_DIR) + "/tools/sample-workspace.json", path("programs"));
    // Each start appends one line with the user id it ran under, so the file gives both the number
    // of starts and who made them: two starts as uid 1001 leave "1001\n1001\n". `exec` then turns
    // the shell into the real bridge in the same process, so the doctor talks to the bridge with
    // no shell in between.
    marker_ = script(path("bob-bin"), "id -u >> '" + (marks() / "ran").string() + "'\nexec " +
                                          bridge_.string() + "\n");
    test::give_to(bob_, path("bob"));
    test::give_to(bob_, path("bob-bin"));
    test::give_to(ann_, path("ann"));
  }

  fs::path path(const std::string& name) const { return top_->path() / name; }
  fs::path marks() const { return path("marks"); }
  // A missing file means that the marker was not started, so it reads as the empty string and
  // tests can compare with "".
  std::string ran() const { return test::file_contents(marks() / "ran").value_or(""); }

  // The doctor as root for ann, with `args`.
  test::ChildEnding doctor_for_ann(std::vector<std::string> args) const {
    // `args` is a copy, so --user is added here without touching the caller's list.
    args.insert(args.end(), {"--user", ann_.name()});
    // HOME is root's own, as in a root shell. A finding about another home folder therefore has to
    // come from the setup or from --user, not from an environment prepared by the test.
    test::ChildProcess doctor(LANTERNFOLD_DOCTOR_BINARY, args,
                              {{"HOME", "/root"}, {"PATH", "/usr/bin:/bin"}});
    return doctor.finish();
  }

  // Members are destroyed from the last to the first, so the tree under `top_` goes before the
  // users who own folders in it. `top_` is optional because its place is known only after SetUp
  // has made sure of root and of the two users.
  test::OrdinaryUser ann_;
  test::OrdinaryUser bob_;
  std::optional<test::TempDir> top_;
  fs::path marker_;
  fs::path bridge_;
  fs::path standin_;
  fs::path sample_;
};

TEST_F(DoctorForAnn, ASetupNamingAnotherUsersHomeIsRefusedAndNothingStarts) {
  const fs::path setup = path("bob") / "setup.json";
  test::write_file(setup, setup_text(marker_.string(), path("bob").string(), "bobs-key-bytes"));
  test::give_to(bob_, setup);
  // Others may pass through bob's folder (0701) and read the setup in it (0604). The doctor,
  // already acting as ann, thus gets as far as judging HOME; with the folder closed the run would
  // end at the unreadable setup file and prove nothing about HOME.
  fs::permissions(path("bob"), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(setup, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  const test::ChildEnding ending = doctor_for_ann({"--config", setup.string()});
  EXPECT_EQ(ending.status, 1) << both(ending);
  EXPECT_NE(ending.out.find("note    doctor.user: Run as root: gave up root and checked as " +
                            ann_.name() + " (uid " + std::to_string(ann_.uid()) + ")"),
            std::string::npos)
      << ending.out;
  EXPECT_NE(ending.out.find("problem mailbox.folder: " + path("bob").string() + ": folder of " +
                            bob_.name()),
            std::string::npos)
      << ending.out;
  EXPECT_NE(ending.out.find("is not " + ann_.name() + "'s own home folder: list your own"),
            std::string::npos)
      << ending.out;
  // The advice must not be to take over bob's folder. The search covers the whole report and not
  // just the fix of the one failed check.
  EXPECT_EQ(ending.out.find("chown"), std::string::npos) << ending.out;
  EXPECT_EQ(ending.out.find("sudo"), std::string::npos) << ending.out;
  // Neither the contents of bob's file nor the key from his setup may show, although the setup
  // itself was read.
  EXPECT_EQ(both(ending).find("bob's secret"), std::string::npos);
  EXPECT_EQ(both(ending).find("bobs-key-bytes"), std::string::npos);
  EXPECT_EQ(ran(), "") << "the setup's command was started";
}

TEST_F(DoctorForAnn, ItsOwnSetupRunsTheCommandAsAnnOnly) {
  const std::string key = "anns-key-of-the-test";
  test::ChildProcess standin = test::start_as(
      ann_, standin_.string(), {"--home", path("ann").string(), "--sample", sample_.string()},
      {{"LANTERNFOLD_KEY", key}});
  ASSERT_TRUE(test::standin_became_ready(standin));
  const fs::path setup = path("ann") / "setup.json";
  // The command is still the marker in bob's folder; HOME and the key are ann's. What is tested is
  // the user a command runs as, not who owns it.
  test::write_file(setup, setup_text(marker_.string(), path("ann").string(), key));
  test::give_to(ann_, setup);

  const test::ChildEnding ending = doctor_for_ann({"--config", setup.string(), "--call"});
  EXPECT_EQ(ending.status, 0) << both(ending);
  EXPECT_NE(ending.out.find("ok      live.call"), std::string::npos) << ending.out;
  // The whole text is compared, so a start as root (a line "0"), a start too many and a start too
  // few all fail. With uid 1001 the file has to hold 1001 on five lines.
  const std::string uid = std::to_string(ann_.uid()) + "\n";
  std::string expected;
  for (int start = 0; start < 5; ++start) expected += uid;  // four starts and the call
  EXPECT_EQ(ran(), expected);
  EXPECT_EQ(both(ending).find(key), std::string::npos) << "the key shown";
}

TEST_F(DoctorForAnn, WhatAnnMayNotReadOrRunStaysSo) {
  // A root-only file: as ann the doctor cannot open it, so nothing of it shows.
  const fs::path secret = path("root-only.json");
  // The entry's name and its argument are there to be searched for: either of them in the output
  // would mean that the file was opened with root's rights.
  test::write_file(secret, R"({"mcpServers": {"prod-db": {"command": "/usr/bin/psql",
      "args": ["--password=hunter2"]}}})");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  test::ChildEnding ending = doctor_for_ann({"--config", secret.string()});
  EXPECT_EQ(ending.status, 1);
  EXPECT_NE(ending.out.find("problem config.file: Cannot read"), std::string::npos) << ending.out;
  EXPECT_EQ(both(ending).find("prod-db"), std::string::npos) << both(ending);
  EXPECT_EQ(both(ending).find("hunter2"), std::string::npos) << both(ending);

  // A command that only root may run is judged with ann's access.
  fs::create_directories(path("root-bin"));
  // script() leaves mode 0755, so it is narrowed to 0700 afterwards. Root owns the file, which
  // leaves ann no right to it; judged with root's rights it would count as a command that may be
  // run.
  const fs::path root_only = script(path("root-bin"), "exit 0\n");
  fs::permissions(root_only, fs::perms::owner_all);
  const fs::path setup = path("ann") / "root-command.json";
  test::write_file(setup, setup_text(root_only.string(), path("ann").string(), "a-key-of-ann"));
  test::give_to(ann_, setup);
  ending = doctor_for_ann({"--config", setup.string()});
  EXPECT_EQ(ending.status, 1);
  EXPECT_NE(
      ending.out.find("problem config.command: \"" + root_only.string() + "\" may not be run"),
      std::string::npos)
      << ending.out;

  // Nor does ann learn what lies in a folder of root's that she may not look into.
  fs::create_directories(path("root-private"));
  // Here the script keeps 0755 and its folder is what is closed. Looking at the path fails for ann
  // with "Permission denied", and the report has to say that much and not whether the file is
  // there or may be run.
  const fs::path hidden = script(path("root-private"), "exit 0\n");
  fs::permissions(path("root-private"), fs::perms::owner_all);
  test::write_file(setup, setup_text(hidden.string(), path("ann").string(), "a-key-of-ann"));
  ending = doctor_for_ann({"--config", setup.string()});
  EXPECT_NE(ending.out.find("problem config.command: \"" + hidden.string() +
                            "\" cannot be looked at by " + ann_.name() + " (Permission denied)."),
            std::string::npos)
      << ending.out;

  // A HOME of root's, as a demo run as root leaves it, is not ann's to use.
  for (const char* folder : {"root-home", "root-home-open"}) {
    // One home is closed to ann (0700) and the other lets her read and enter it (0705). Both must
    // get the same refusal, since being able to look into a folder does not make it her own.
    SCOPED_TRACE(folder);
    // The folder chain down to the mailbox is made in full, so that the refusal comes from whose
    // home it is and not from something absent below it.
    fs::create_directories(path(folder) / "Library" / "Application Support" / "Lanternfold" /
                           "AI Apps");
    fs::permissions(path(folder),
                    std::string(folder) == "root-home"
                        ? fs::perms::owner_all
                        : fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path root_home = path("ann") / (std::string(folder) + ".json");
    test::write_file(root_home, setup_text(marker_.string(), path(folder).string(), "a-key"));
    test::give_to(ann_, root_home);
    ending = doctor_for_ann({"--config", root_home.string()});
    EXPECT_EQ(ending.status, 1);
    EXPECT_NE(ending.out.find("is not " + ann_.name() + "'s own home folder: list your own"),
              std::string::npos)
        << ending.out;
  }

  // Without the power to change its ids, the doctor stops before it reads anything.
  const fs::path ann_setup = path("ann") / "setup.json";
  test::write_file(ann_setup, setup_text(marker_.string(), path("ann").string(), "a-key-of-ann"));
  test::give_to(ann_, ann_setup);
  // A root process that starts a program gets its capabilities through the inheritable and
  // bounding sets. With both emptied the doctor still has uid 0 but no capability to set user or
  // group ids, so becoming ann fails. The setup is a readable one of ann's, which leaves that
  // failure as the reason to stop.
  test::ChildProcess powerless(
      "/usr/bin/setpriv",
      {"--bounding-set=-all", "--inh-caps=-all", "--", LANTERNFOLD_DOCTOR_BINARY, "--config",
       ann_setup.string(), "--user", ann_.name(), "--json"},
      {});
  ending = powerless.finish();
  EXPECT_EQ(ending.status, 1) << both(ending);
  // With `false` as the last argument a parse error gives a discarded value instead of an
  // exception. It is no object, so the assertion fails and prints the output that could not be
  // parsed.
  const json report = json::parse(ending.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << ending.out;
  // A single check in the report shows that nothing after the failed change of user was looked at,
  // not even the setup file.
  ASSERT_EQ(report["checks"].size(), 1u) << ending.out;
  EXPECT_EQ(report["checks"][0]["check"], "doctor.user");
  EXPECT_EQ(report["checks"][0]["status"], "problem");
  EXPECT_NE(report["checks"][0]["says"].get<std::string>().find("could not become"),
            std::string::npos);
  // One look at the end covers the runs above that named the marker: the two homes owned by root
  // and the run without capabilities.
  EXPECT_EQ(ran(), "");
}

// -- The key ---------------------------------------------------------------------------------

TEST(DoctorKey, AKeyBrokenAnyWayNeverShows) {
  const test::DoctorUser user;
  if (!user.usable()) GTEST_SKIP() << user.why_not();
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  test::TempDir dir(place.value_or(fs::temp_directory_path()));
  // The halves are searched for one by one, because a message that quoted the text up to the break
  // would show just the first of them.
  const std::string left = "Kq7left-half", right = "right-halfZ9";
  struct Case {
    const char* label;
    std::string broken;  // what stands between the key's halves inside its quotes
  } cases[] = {
      {"a raw line feed", "\n"},
      {"a raw tab", "\t"},
      {"a bad backslash", "\\q"},
      {"a bad unicode escape", "\\u12G4"},
      {"a raw control character", std::string(1, '\x01')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path setup = dir.path() / "setup.json";
    test::write_file(setup,
                     "{\"mcpServers\": {\"lanternfold\": {\"command\": \"/bin/true\",\n"
                     "  \"env\": {\"LANTERNFOLD_KEY\": \"" +
                         left + c.broken + right + "\"}}}}\n");
    user.give(dir.path());
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = {"--config", setup.string()};
      if (as_json) args.push_back("--json");
      test::ChildProcess doctor = user.doctor(args, {{"HOME", dir.path().string()}});
      const test::ChildEnding ending = doctor.finish();
      EXPECT_EQ(ending.status, 1) << both(ending);
      EXPECT_NE(ending.out.find("is not valid JSON at line 2, column"), std::string::npos)
          << ending.out;
      for (const std::string& part : {left, right, std::string("left-half"), c.broken}) {
        // A line feed, a tab or the control character is one byte long, and such a byte may stand
        // in a report for other reasons. The two backslash breaks are longer and are searched for
        // like the halves of the key.
        if (part.size() < 2) continue;
        EXPECT_EQ(both(ending).find(part), std::string::npos) << part << " in " << both(ending);
      }
    }
  }
}

// -- The setup file --------------------------------------------------------------------------

TEST(DoctorSetupFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const test::DoctorUser user;
  if (!user.usable()) GTEST_SKIP() << user.why_not();
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  test::TempDir dir(place.value_or(fs::temp_directory_path()));
  const fs::path fifo = dir.path() / "fifo";
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever. The doctor has to find out what kind of file it is without getting stuck on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The link is judged by what it leads to, and /dev/zero has no end: reading until end of file
  // would not finish.
  fs::create_symlink("/dev/zero", dir.path() / "zeros");
  // One byte over the limit, the smallest size that has to be refused.
  test::write_file(dir.path() / "large.json", std::string(kSetupFileLimit + 1, ' '));
  // At 100,000 bytes this is well below 1 MiB, so it passes the size limit and reaches the limit
  // on nesting.
  test::write_file(dir.path() / "deep.json", std::string(100'000, '['));
  // The length is given because a string made from a plain literal would stop at the NUL. `{"a":
  // 1}` takes bytes 1 to 8, so the NUL is byte 9, the column that the table expects.
  test::write_file(dir.path() / "nul.json", std::string("{\"a\": 1}\0{", 10));
  user.give(dir.path());
  struct Case {
    const char* label;
    fs::path file;
    const char* says;
  } cases[] = {
      {"a folder", dir.path(), "is a folder, not a file"},
      {"a FIFO", fifo, "is a FIFO (a named pipe), not a file"},
      {"a device", "/dev/zero", "is a device, not a file"},
      {"a link to a device", dir.path() / "zeros", "is a device, not a file"},
      {"a file over 1 MiB", dir.path() / "large.json", "is larger than 1 MiB"},
      {"a file nested too deep", dir.path() / "deep.json", "nested more than 64 levels deep"},
      {"a NUL byte", dir.path() / "nul.json", "line 1, column 9: a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = {"--config", c.file.string()};
      if (as_json) args.push_back("--json");
      test::ChildProcess doctor = user.doctor(args, {{"HOME", dir.path().string()}});
      const test::ChildEnding ending = doctor.finish();
      EXPECT_EQ(ending.status, 1) << both(ending);
      EXPECT_NE(ending.out.find(c.says), std::string::npos) << ending.out;
      if (as_json) {
        const json report = json::parse(ending.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << ending.out;
        EXPECT_EQ(report["ok"], false);
      } else {
        // The path is named as it was given: for the link the report shows `zeros` and not
        // /dev/zero.
        EXPECT_NE(ending.out.find("problem config.file: \"" + c.file.string() + "\""),
                  std::string::npos)
            << ending.out;
      }
    }
  }
}

// -- The report ------------------------------------------------------------------------------

TEST(DoctorReport, OutsideTextShowsEscapedAsTextAndAsAsciiJson) {
  const std::string says = "The entry \"a\x1b[2Jb\xe2\x80\xae\xc2\x9b\xff\" is odd.";
  const std::vector<Check> checks = {{"config.entry", Status::problem, says, "Rename \x07it."}};
  const std::string text = text_report(checks, kProgramName);
  EXPECT_NE(text.find("\"a\\x1b[2Jb\\u202e\\u009b\\xff\" is odd."), std::string::npos) << text;
  // The fix passes through the same escaping as the finding. \x07 is BEL, which a terminal would
  // act on.
  EXPECT_NE(text.find("fix: Rename \\x07it."), std::string::npos) << text;
  const std::string as_json = json_report(checks);
  // The last byte of the report is left out of the check. Where char is signed, a byte from 0x80
  // up is negative and fails the first comparison; where it is unsigned it fails the second, so
  // the check holds on both kinds of platform.
  for (const char byte : as_json.substr(0, as_json.size() - 1)) {
    EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << "byte " << static_cast<int>(byte);
  }
  const json report = json::parse(as_json, nullptr, false);
  ASSERT_TRUE(report.is_object()) << as_json;
  // Parsed back, the JSON gives the original characters again, except that the invalid ff has
  // become U+FFFD (ef bf bd), since JSON text cannot carry a lone byte.
  EXPECT_EQ(report["checks"][0]["says"],
            "The entry \"a\x1b[2Jb\xe2\x80\xae\xc2\x9b\xef\xbf\xbd\" is odd.");
}

// -- The live check --------------------------------------------------------------------------

TEST(DoctorLive, FloodsDeepRepliesAndStragglersEndInABoundedProblem) {
  test::TempDir dir;
  const std::string key = "live-key-never-shown";
  LiveSurroundings surroundings;
  surroundings.environment = {{"PATH", "/usr/bin:/bin"}};
  // Only the byte bounds, and for the trickle the whole check's deadline, can end these.
  surroundings.answer_wait = test::kGenerousWait;
  const std::string bridge = LANTERNFOLD_BRIDGE_BINARY;
  constexpr std::chrono::milliseconds kShortDeadline{300};
  // The two deep replies fall on either side of the byte bound. 2,000,000 brackets pass 1 MiB
  // (1,048,576 bytes) before their line ends, so the size stops them; 500,000 fit, the line is
  // complete, and the nesting limit refuses it. The `exec cat` after them keeps the command
  // running, so that its end is not what gets reported.
  struct Case {
    const char* label;
    std::string body;
    const char* says;
    // Rows that leave this out get the generous wait. The trickle sets 300 ms, the 0.3 s of its
    // message, because at one short line every 20 ms or so it would take very long to reach 1 MiB.
    std::chrono::milliseconds live_wait = test::kGenerousWait;
  } cases[] = {
      {"zeros on standard output", "exec cat /dev/zero\n",
       "wrote more than 1 MiB on standard output"},
      {"lines that answer nothing", "exec yes '{\"jsonrpc\":\"2.0\",\"id\":99}'\n",
       "wrote more than 1 MiB on standard output"},
      {"zeros on standard error", "exec cat /dev/zero >&2\n",
       "wrote more than 1 MiB on standard error"},
      {"a reply two million deep",
       "head -c 2000000 /dev/zero | tr '\\0' '['\necho\nexec cat >/dev/null\n",
       "wrote more than 1 MiB on standard output"},
      {"a reply half a million deep",
       "head -c 500000 /dev/zero | tr '\\0' '['\necho\nexec cat >/dev/null\n",
       "answered initialize with a reply nested more than 64 levels deep"},
      {"a trickle past the deadline",
       "while :; do echo '{\"jsonrpc\":\"2.0\",\"id\":99}'; sleep 0.02; done\n",
       "had not answered initialize when the live check's 0.3 s were over", kShortDeadline},
      {"the key on standard error",
       "echo \"started with $LANTERNFOLD_KEY\" >&2\nexec " + bridge + "\n",
       "wrote on standard error: \"started with <the key>\""},
      {"the key as a reply", "read request\necho \"$LANTERNFOLD_KEY\"\nexec cat >/dev/null\n",
       "with a line that is not JSON: \"<the key>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path command = script(dir.path(), c.body);
    surroundings.live_wait = c.live_wait;
    const std::vector<Check> checks =
        check_live(command.string(), {{"LANTERNFOLD_KEY", key}}, surroundings, false);
    ASSERT_FALSE(checks.empty());
    // The failed handshake of the first start has to be the last check: a second start after it
    // would add checks behind it.
    EXPECT_EQ(checks.back().id, "live.env-only.handshake");
    EXPECT_EQ(checks.back().status, Status::problem);
    EXPECT_NE(checks.back().says.find(c.says), std::string::npos) << checks.back().says;
    const std::string report = text_report(checks, kProgramName) + json_report(checks);
    EXPECT_EQ(report.find(key), std::string::npos) << report;
  }
}

TEST(DoctorLive, NothingTheCommandStartedOutlivesIt) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // The sleeper's own streams go to /dev/null so that it does not hold the doctor's pipes open
  // once the bridge has ended. `$!` is the sleeper's process id, and `exec` makes the shell into
  // the bridge, so the sleeper is left as a child that the bridge knows nothing of.
  const fs::path command =
      script(dir.path(), "sleep 1000 </dev/null >/dev/null 2>&1 &\necho $! >> '" +
                             pid_file.string() + "'\nexec " + LANTERNFOLD_BRIDGE_BINARY + "\n");
  LiveSurroundings surroundings;
  surroundings.environment = {{"PATH", "/usr/bin:/bin"}};
  const std::vector<Check> checks = check_live(command.string(), {}, surroundings, false);
  EXPECT_FALSE(has_problem(checks)) << text_report(checks, kProgramName);
  const std::string pids = test::read_file(pid_file);
  // Without this an empty file would pass the loop below with nothing looked at.
  ASSERT_FALSE(pids.empty());
  // Each start left one sleeper. SIGKILL takes effect when the sleeper next runs, so each is
  // looked at until it is gone or a zombie waiting for its new parent; one that lives on
  // fails by the wait.
  std::size_t sleepers = 0;
  // Takes one process id per line. For "123\n456\n" the first round finds the break at 3, reads
  // 123 and goes on at 4; the second finds it at 7, reads 456 and goes on at 8, the size, which
  // ends the loop. A last line without a break is read to the end.
  for (std::size_t at = 0; at < pids.size();) {
    const std::size_t end = pids.find('\n', at);
    const std::string pid = pids.substr(at, end - at);
    at = end == std::string::npos ? pids.size() : end + 1;
    ++sleepers;
    // Each sleeper gets a deadline of its own, so a slow one takes no time from the next.
    const auto until = std::chrono::steady_clock::now() + test::kGenerousWait;
    std::string state;
    do {
      const std::optional<std::string> stat = test::file_contents("/proc/" + pid + "/stat");
      // The line reads like "4242 (sleep) S 1 ...", and the name in brackets may itself hold
      // spaces or brackets. The last ')' is therefore looked for, and the state letter stands two
      // places after it: here ')' is at 11 and S at 13. A process whose file cannot be read counts
      // as gone.
      const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
      state = name_end == std::string::npos ? "gone" : stat->substr(name_end + 2, 1);
      if (state != "gone" && state != "Z") std::this_thread::yield();
    } while (state != "gone" && state != "Z" && std::chrono::steady_clock::now() < until);
    EXPECT_TRUE(state == "gone" || state == "Z") << "sleeper " << pid << " still runs";
  }
  // Ties the result to the four starts of a full live check; if a start left no process id, the
  // loop would just have looked at fewer sleepers.
  EXPECT_EQ(sleepers, 4u);
}

}  // namespace
}  // namespace lanternfold::doctor
