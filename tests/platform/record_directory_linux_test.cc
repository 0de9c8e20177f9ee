// Record folders on a full tmpfs, which only Linux can mount for a test.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/record_directory.h"
#include "platform/staged_files.h"
#include "platform/unique_fd.h"
#include "tests/platform/record_directory_outcome.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMiB = 1024 * 1024;

// The volume member is constructed before SetUp runs, so the mount has already been tried when
// these checks decide whether to skip. A skip here keeps the test body from running.
class FullVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!volume_.is_mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
    fs::create_directory(volume_.path() / "existing");
    fs::create_directory_symlink(volume_.path() / "existing", volume_.path() / "link");
  }
  test::SmallVolume volume_;
};

TEST_F(FullVolume, ExistingFolderNeedsNoSpace) {
  // Filling comes after SetUp has made the folder and the link, which could not be created on a
  // full volume.
  ASSERT_TRUE(volume_.fill_until(0));
  EXPECT_EQ(error_of(volume_.path() / "existing"), "");
  EXPECT_EQ(error_of(volume_.path() / "link"), "");
}

TEST_F(FullVolume, MissingFolderNeedsTheMarginOnTheNearestExistingAncestor) {
  // Leaves 1048576 - 4096 = 1044480 bytes, one 4096-byte step short of the margin. Both "AI Apps"
  // and "inbox" are missing, so "existing" is the nearest folder where space can be measured.
  ASSERT_TRUE(volume_.fill_until(kMiB - 4096));
  const fs::path missing = volume_.path() / "existing" / "AI Apps" / "inbox";
  EXPECT_EQ(error_of(missing), "DiskFull");
  // The refusal must come before the first level is made, leaving no half-built path.
  EXPECT_FALSE(fs::exists(volume_.path() / "existing" / "AI Apps"));

  // Exactly the margin is enough.
  fs::remove(volume_.path() / "filler-0");
  ASSERT_TRUE(volume_.fill_until(kMiB));
  EXPECT_EQ(error_of(missing), "");
  EXPECT_TRUE(fs::is_directory(missing));
}

TEST(EnsureRecordDirectory, NoRoomForANewFolderIsAFullDisk) {
  if (!test::is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Plenty of blocks but no inodes left: the space check passes and mkdir meets ENOSPC.
  test::SmallVolume no_inodes("size=4m,nr_inodes=3");
  ASSERT_TRUE(no_inodes.is_mounted());
  for (int i = 0; i < 8; ++i) {
    // Failed opens are ignored: eight attempts outnumber the three inodes, and empty files take no
    // data blocks.
    UniqueFd(::open((no_inodes.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  EXPECT_EQ(error_of(no_inodes.path() / "AI Apps"), "DiskFull");
}

}  // namespace
}  // namespace lanternfold::platform
