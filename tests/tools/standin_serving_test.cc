// The stand-in's options, its escaping of client text, and when it lists the inbox again.
#include "tools/standin_serving.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kit.h"

namespace lanternfold::standin {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// parse_options over these arguments, with LANTERNFOLD_KEY as given.
std::optional<std::string> parse(std::vector<std::string> args,
                                 std::optional<std::string> environment_key, Options& options) {
  // The variable stays as the case wants it until this function returns, so parse_options below
  // reads it while it is in force.
  ScopedEnv key("LANTERNFOLD_KEY", std::move(environment_key));
  // Builds what main would receive: the program's name first, then the arguments. The pointers
  // lead into args, which is taken by value, so the strings are writable and outlive the call.
  std::vector<char*> argv = {const_cast<char*>("lanternfold-workspace-standin")};
  for (std::string& arg : args) argv.push_back(arg.data());
  // C programs expect a null pointer after the last argument, and argc does not count it. For
  // {"--home", "/h"} argv holds 4 entries and argc is 3.
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(argv.size() - 1), argv.data(), options);
}

// Each row pairs arguments and a variable with the outcome. A file named on the command line wins
// over the variable even when it fails: an empty or missing file is a problem although "env-key"
// is set.
TEST(StandinOptions, TheKeyComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
  TempDir dir;
  ASSERT_TRUE(test::write_file(dir.path() / "key", "file-key\r\n"));
  // A file with just a line end: once that is dropped nothing is left, which has to count as no
  // key.
  ASSERT_TRUE(test::write_file(dir.path() / "empty", "\n"));
  const std::string key_file = (dir.path() / "key").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> environment_key;
    // nullopt means the options were accepted. An empty text is something else: --help ends the
    // parse without a complaint to print.
    std::optional<std::string> problem;
    std::string key;
  };
  const Case cases[] = {
      {"from the environment", {}, "env-key", std::nullopt, "env-key"},
      {"from a file, line end dropped",
       {"--key-file", key_file},
       std::nullopt,
       std::nullopt,
       "file-key"},
      {"the file before the environment",
       {"--key-file", key_file},
       "env-key",
       std::nullopt,
       "file-key"},
      {"on the command line",
       {"--key", "secret"},
       "env-key",
       "--key is not taken: every user could read the key in the process list. Give it with "
       "--key-file FILE or LANTERNFOLD_KEY.",
       ""},
      {"none at all",
       {},
       std::nullopt,
       "Give the connection key with --key-file FILE or LANTERNFOLD_KEY.",
       ""},
      {"an empty variable",
       {},
       "",
       "Give the connection key with --key-file FILE or LANTERNFOLD_KEY.",
       ""},
      {"an empty file",
       {"--key-file", (dir.path() / "empty").string()},
       "env-key",
       "The key file " + (dir.path() / "empty").string() + " holds no key.",
       ""},
      {"a file that is not there",
       {"--key-file", (dir.path() / "gone").string()},
       "env-key",
       "Cannot open the key file " + (dir.path() / "gone").string() +
           ": No such file or directory.",
       ""},
      {"help", {"--help"}, std::nullopt, "", ""},
      {"an unknown option, escaped",
       {"--\x1b[2Jkey"},
       "env-key",
       "Unknown option --\\x1b[2Jkey.",
       ""},
      {"a value missing", {"--key-file"}, "env-key", "--key-file needs a value.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    EXPECT_EQ(parse(c.args, c.environment_key, options), c.problem);
    // The key is compared for accepted rows alone, so the "" in the other rows claims nothing
    // about what options.key holds after a problem.
    if (!c.problem) {
      EXPECT_EQ(options.key, c.key);
    }
  }
}

TEST(StandinOptions, SampleHomeAndVerboseAreTaken) {
  Options options;
  // The key "k" is there because the parse fails without one, whatever the other options say.
  ASSERT_EQ(parse({"--verbose", "--sample", "s.json", "--home", "/h"}, "k", options), std::nullopt);
  EXPECT_TRUE(options.verbose);
  EXPECT_EQ(options.sample, "s.json");
  EXPECT_EQ(options.home, "/h");
}

// The inbox as a folder whose last change is a minute old, as after a quiet spell.
class InboxStateTest : public ::testing::Test {
 protected:
  InboxStateTest() {
    fs::create_directories(inbox_);
    for (const char* junk : {"notes.txt", "junk-1", "x.json"}) {
      test::write_file(inbox_ / junk, "junk");
    }
    // Has to follow the writes above, since adding entries to a folder renews its modification
    // time.
    EXPECT_TRUE(test::age_file(inbox_, 60));
  }

  // Takes the present as the time of listing, so whether the state is settled depends on how old
  // the folder's last change is.
  InboxState listed_now() const { return inbox_state(inbox_, fs::file_time_type::clock::now()); }

  // Declared before inbox_, whose initializer calls dir_.path(): members are initialized in the
  // order of declaration.
  TempDir dir_;
  fs::path inbox_ = dir_.path() / "inbox";
};

TEST_F(InboxStateTest, AQuietInboxIsNotListedAgainUntilSomethingLands) {
  const InboxState state = listed_now();
  ASSERT_TRUE(state.settled);
  EXPECT_TRUE(inbox_unchanged(state, inbox_));
  // Asked twice on purpose: the first question must not use up or alter the answer.
  EXPECT_TRUE(inbox_unchanged(state, inbox_));

  test::write_file(inbox_ / "0123456789abcdef0123456789abcdef.json", "{}");
  EXPECT_FALSE(inbox_unchanged(state, inbox_));
}

TEST_F(InboxStateTest, AnInboxThatChangedJustBeforeTheListingIsListedAgain) {
  // An entry landing right after the listing may carry the same time stamp as the change
  // before it, so such a listing cannot be trusted to have seen everything.
  test::write_file(inbox_ / "more-junk", "junk");
  const InboxState state = listed_now();
  // Nothing lands between the listing and the next question, yet the inbox must still count as
  // changed, because the state is not settled.
  EXPECT_FALSE(state.settled);
  EXPECT_FALSE(inbox_unchanged(state, inbox_));
}

TEST_F(InboxStateTest, AnInboxThatIsMissingOrReplacedIsListed) {
  // A default state stands for no listing made so far, so it must not match an inbox that exists.
  EXPECT_FALSE(inbox_unchanged(InboxState{}, inbox_));
  const InboxState state = listed_now();
  ASSERT_TRUE(state.settled);

  // Another folder in its place, even with the same time: its entries were never listed.
  fs::rename(inbox_, dir_.path() / "old-inbox");
  fs::create_directories(inbox_);
  // With equal times the modification time cannot tell the two folders apart, so the state has to
  // know the folder by something more.
  fs::last_write_time(inbox_, state.modified);
  EXPECT_FALSE(inbox_unchanged(state, inbox_));

  fs::remove_all(inbox_);
  EXPECT_FALSE(inbox_unchanged(state, inbox_));
  // A missing inbox gives an unsettled state and no exception, so the caller goes on looking.
  EXPECT_FALSE(inbox_state(inbox_, fs::file_time_type::clock::now()).settled);
}

}  // namespace
}  // namespace lanternfold::standin
