// Staged writes to a destination given without a folder: it lies in the current folder, and so
// does everything done around it (the clean-up of leftovers here; the free-space check, which
// needs a full tmpfs, in staged_files_linux_test).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/staged_files.h"
#include "tests/support/kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;
using test::entries_of;

using test::ScopedCurrentFolder;

TEST(RelativeDestination, LeftoversOfItsStagedFileAreCleanedUpInTheCurrentFolder) {
  test::TempDir dir;
  const ScopedCurrentFolder here(dir.path());
  const fs::path staged = staged_sibling_path("a.json");
  EXPECT_EQ(staged.parent_path(), fs::path());
  write_file_durably(staged, "{}");
  ASSERT_TRUE(test::write_file(dir.path() / (staged.string() + ".1.part"), "x"));
  ASSERT_TRUE(test::write_file(dir.path() / "other.part", "x"));
  discard_staged_file(staged);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"other.part"});

  const fs::path again = staged_sibling_path("a.json");
  write_file_durably(again, "{\"a\":1}");
  commit_staged_file(again, "a.json", StagedCommitMode::replace, false);
  EXPECT_EQ(test::read_file(dir.path() / "a.json"), "{\"a\":1}");
}

}  // namespace
}  // namespace lanternfold::platform
