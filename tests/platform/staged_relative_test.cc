// Staged writes to a destination given without a folder: it lies in the current folder, and so
// does everything done around it (the free-space check, the clean-up of leftovers).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/staged_files.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;
using test::entries_of;

// Works in `folder` for the life of the object.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
    fs::current_path(folder);
  }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;
  ~ScopedCurrentFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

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

TEST(RelativeDestination, ItsFreeSpaceIsCheckedOnTheCurrentFolder) {
  if (!test::is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  test::SmallVolume volume;
  if (!volume.is_mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  ASSERT_TRUE(volume.fill_until(kMiB - 4096));
  const ScopedCurrentFolder here(volume.path());
  EXPECT_THROW(staged_sibling_path("a.json"), DiskFull);
  EXPECT_THROW(write_file_durably(".a.json.lm-tmp-0123456789abcdef", "{}"), DiskFull);
}

}  // namespace
}  // namespace lanternfold::platform
