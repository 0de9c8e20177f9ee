/*
 * Checks that the per-user folders are derived from HOME, that a container home is recognised by
 * its path alone, and that environment values and UTF-8 text come through unchanged. Tests that
 * depend on a variable set it with a ScopedEnv before the first lookup, so results don't hang on
 * the account running them.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/kit.h"

namespace lanternfold::platform {
namespace {

using lanternfold::test::ScopedEnv;

TEST(UserFolders, FoldersFollowTheHome) {
  ScopedEnv home("HOME", "/Users/ann");
  EXPECT_EQ(home_directory(), std::filesystem::path("/Users/ann"));
  EXPECT_EQ(application_data_directory(), "/Users/ann/Library/Application Support/Lanternfold");
  EXPECT_EQ(default_workspace_directory(), "/Users/ann/Documents/Lanternfold");
}

TEST(UserFolders, EachCallReadsTheEnvironmentAfresh) {
  ScopedEnv first("HOME", "/Users/ann");
  EXPECT_EQ(application_data_directory(), "/Users/ann/Library/Application Support/Lanternfold");
  // Set while the first override is still in scope; a result cached by the earlier call would
  // still name ann here.
  ScopedEnv second("HOME", "/Users/bob");
  EXPECT_EQ(application_data_directory(), "/Users/bob/Library/Application Support/Lanternfold");
}

// The home a sandboxed app gives the programs it starts: its container or a folder inside it.
TEST(UserFolders, AnAppContainerIsToldByLibraryContainersAndAName) {
  // A name must follow Library/Containers/ directly: "com.example.desk/" is enough, while a bare
  // "Containers/" or a Containers folder under Application Support is not.
  const struct {
    const char* home;
    bool inside;
  } cases[] = {
      {"/Users/ann/Library/Containers/com.example.desk/Data", true},
      {"/Users/ann/Library/Containers/com.example.desk/", true},
      {"/Users/ann/Library/Containers/", false},
      {"/Users/ann/Library/Group Containers/group.example/Data", false},
      {"/Users/ann/Library/Application Support/Containers/x", false},
      {"/Users/ann", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_inside_app_container(c.home), c.inside) << c.home;
  }
}

class WithoutHome : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(WithoutHome, NoHomeMeansNoDataFolderAndAWorkspaceInTheCurrentDirectory) {
  ScopedEnv home("HOME", GetParam());
  EXPECT_EQ(home_directory(), std::nullopt);
  EXPECT_EQ(environment_variable("HOME"), std::nullopt);
  try {
    // Caught by hand because the message is checked too; if nothing is thrown, FAIL() returns and
    // the workspace check below is skipped.
    application_data_directory();
    FAIL() << "expected a runtime error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unable to resolve application data directory");
  }
  // Unlike the data folder, this one falls back: run from /work, it expects /work/Lanternfold.
  EXPECT_EQ(default_workspace_directory(), std::filesystem::current_path() / "Lanternfold");
}

INSTANTIATE_TEST_SUITE_P(EmptyOrUnset, WithoutHome,
                         ::testing::Values(std::optional<std::string>(""), std::nullopt));

TEST(UserFolders, EnvironmentVariableGivesTheValueWhenSet) {
  // The surrounding spaces would expose any trimming.
  ScopedEnv variable("LANTERNFOLD_TEST_VARIABLE", " x ");
  EXPECT_EQ(environment_variable("LANTERNFOLD_TEST_VARIABLE"), " x ");
}

TEST(UserFolders, Utf8TextAndPathsConvertByteForByte) {
  for (const std::string text : {"", "plain/name.txt", "Akten/Müller & Söhne/é\xcc\x81 v2",
                                 "\xf0\x9f\x93\x81 folder/ with  spaces "}) {
    const std::filesystem::path path = path_from_utf8(text);
    // Checking the stored bytes catches a change that the way back would undo, which the round
    // trip alone would miss.
    EXPECT_EQ(path.native(), text);
    EXPECT_EQ(path_to_utf8(path), text);
  }
}

}  // namespace
}  // namespace lanternfold::platform
