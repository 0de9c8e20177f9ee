// Staged files where only Linux can set the scene: inode flags, Linux extended attributes and a
// full tmpfs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/staged_files.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;

// The free-space margin these tests expect. staged_sibling_path must leave it on top of the
// destination's size, and write_file_durably on top of the content's length.
constexpr std::uintmax_t kMiB = 1024 * 1024;
// Compared whole with what the exception says, so a change to the wording of the message has to be
// made here too.
constexpr char kDiskFullMessage[] =
    "The disk is full, so Lanternfold could not save this change. Nothing was lost: free some "
    "space on this computer, then try again.";

// A set, so that comparisons do not depend on the order in which a folder lists its names.
std::set<std::string> entries(const fs::path& directory) {
  const std::vector<std::string> names = lanternfold::test::entries_of(directory);
  return {names.begin(), names.end()};
}

// Runs `body` and gives the message of the DiskFull it throws, or a note of what happened.
template <typename Body>
std::string disk_full_message(Body body) {
  // The DiskFull handler comes first because the general one below could otherwise take the
  // exception. Each outcome gives a different text, so a failed comparison prints what happened
  // instead.
  try {
    body();
  } catch (const DiskFull& full) {
    return full.what();
  } catch (const std::exception& other) {
    return std::string("other exception: ") + other.what();
  }
  return "no exception";
}

// -- Documents ---------------------------------------------------------------------------------

std::string protected_message(const std::string& name) {
  return name +
         " is marked read-only or locked on this computer, so Lanternfold did not change it and "
         "nothing was written. If it should change, allow changes to it (in Finder's Get Info), "
         "then prepare the change again.";
}

// Sets inode flags for the life of the object; cleared again so the folder can be removed.
class ScopedInodeFlags {
 public:
  // The ioctl replaces the file's whole flag word rather than adding to it. set_ stays false when
  // the file cannot be opened or the file system refuses the flags, and the test then skips.
  ScopedInodeFlags(const fs::path& file, int flags) : file_(file) {
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    set_ = descriptor && ::ioctl(descriptor.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ScopedInodeFlags(const ScopedInodeFlags&) = delete;
  ScopedInodeFlags& operator=(const ScopedInodeFlags&) = delete;
  ~ScopedInodeFlags() {
    // An immutable or append-only file cannot be unlinked, so this has to run before the temporary
    // folder is removed. A read-only open is enough, and still works while either flag is set.
    int none = 0;
    UniqueFd descriptor(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (descriptor) ::ioctl(descriptor.get(), FS_IOC_SETFLAGS, &none);
  }
  bool is_set() const { return set_; }

 private:
  fs::path file_;
  bool set_ = false;
};

TEST(DocumentCommit, ImmutableOrAppendOnlyDocumentIsAConflict) {
  if (!test::is_root()) GTEST_SKIP() << "setting inode flags needs root";
  for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    test::TempDir dir;
    const fs::path destination = dir.path() / "Brief v2.docx";
    test::write_file(destination, "signed");
    const fs::path staged = staged_sibling_path(destination);
    write_file_durably(staged, "edited");
    // Set only after the destination has its content, since an immutable file cannot be written.
    // Declared after dir, so it is destroyed first and the flags are gone before the folder is.
    ScopedInodeFlags flags(destination, flag);
    if (!flags.is_set()) GTEST_SKIP() << "this file system keeps no inode flags";
    try {
      commit_staged_file(staged, destination, StagedCommitMode::replace, true);
      FAIL() << "expected a conflict for flag " << flag;
    } catch (const DocumentWriteConflict& conflict) {
      EXPECT_EQ(conflict.reason, 2);
      EXPECT_EQ(conflict.what(), protected_message("Brief v2.docx"));
    }
    // A refused commit leaves both files as they were: the destination keeps its content and the
    // staged edit is still there under its own name.
    EXPECT_EQ(test::read_file(destination), "signed");
    EXPECT_EQ(test::read_file(staged), "edited");
  }
}

TEST(DocumentCommit, ReplacementKeepsModeAndExtendedAttributesWithAFreshModificationTime) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "brief.txt";
  test::write_file(destination, "old");
  const std::string note = "reviewed by counsel";
  if (::setxattr(destination.c_str(), "user.lanternfold.note", note.data(), note.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user extended attributes";
  }
  fs::permissions(destination,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);  // 0640
  // Both files get this old time, the staged one further down. The check for a fresh time then
  // fails whether the commit carries over the destination's time or merely keeps the staged
  // file's.
  const struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(destination.c_str(), long_ago), 0);

  const fs::path staged = staged_sibling_path(destination);
  write_file_durably(staged, "new");
  ASSERT_EQ(::utimes(staged.c_str(), long_ago), 0);  // prepared a while before the commit
  // Two seconds of slack, because the check below reads whole seconds only: a commit at 100.9 s
  // reads as 100, which would fall before a start noted at 100.5 s.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  commit_staged_file(staged, destination, StagedCommitMode::replace, true);

  EXPECT_EQ(test::read_file(destination), "new");
  struct stat status {};
  ASSERT_EQ(::stat(destination.c_str(), &status), 0);
  // The mask drops the file-type bits, leaving the permission, set-id and sticky bits to compare.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_GE(std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec), before);
  // Room to spare for the 19 bytes of the note. The value comes back without a terminator, so the
  // string is built from the returned length.
  std::vector<char> value(64);
  const ssize_t length =
      ::getxattr(destination.c_str(), "user.lanternfold.note", value.data(), value.size());
  ASSERT_GE(length, 0);
  EXPECT_EQ(std::string(value.data(), static_cast<std::size_t>(length)), note);
}

// -- A full disk -------------------------------------------------------------------------------

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, so the bodies can rely on root and on a
    // mounted volume without checking again.
    if (!test::is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (!volume_.is_mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
    destination_ = volume_.path() / "record.json";
    test::write_file(destination_, "old");
  }

  // Leaves the volume with exactly `left` bytes for ordinary users.
  void leave(std::uintmax_t left) { ASSERT_TRUE(volume_.fill_until(left)) << volume_.available(); }

  std::set<std::string> entries_but_fillers() {
    std::set<std::string> names;
    for (const std::string& name : entries(volume_.path())) {
      if (!name.starts_with("filler-")) names.insert(name);
    }
    return names;
  }

  test::SmallVolume volume_;
  fs::path destination_;
};

TEST_F(FullDisk, StagedNameNeedsTheDestinationsSizePlusTheMargin) {
  // Leaves 1114112 bytes, so the largest destination that still fits is 65536 bytes: that size
  // must pass and 65537 must be refused.
  leave(kMiB + 64 * 1024);
  const std::uintmax_t left = volume_.available();
  // A sparse destination takes no blocks, so its size can be set to the exact boundary.
  fs::resize_file(destination_, left - kMiB);
  EXPECT_NO_THROW(staged_sibling_path(destination_));
  fs::resize_file(destination_, left - kMiB + 1);
  EXPECT_EQ(disk_full_message([&] { staged_sibling_path(destination_); }), kDiskFullMessage);
  // Only a name was asked for, so neither the accepted nor the refused call may leave a file
  // behind.
  EXPECT_EQ(entries_but_fillers(), std::set<std::string>{"record.json"});
  EXPECT_EQ(fs::file_size(destination_), left - kMiB + 1);
}

TEST_F(FullDisk, AbsentDestinationNeedsTheMarginOnly) {
  // An absent destination counts as zero bytes, so exactly the margin is enough and one 4096-byte
  // block less is not. The larger amount comes first because fill_until can only take space, not
  // give it back.
  leave(kMiB);
  EXPECT_NO_THROW(staged_sibling_path(volume_.path() / "absent.json"));
  leave(kMiB - 4096);
  EXPECT_EQ(disk_full_message([&] { staged_sibling_path(volume_.path() / "absent.json"); }),
            kDiskFullMessage);
}

// The refusal at 65537 bytes is tried first, while the volume is untouched; the write of 65536
// bytes that fits then uses up the space.
TEST_F(FullDisk, WriteNeedsTheContentLengthPlusTheMargin) {
  leave(kMiB + 64 * 1024);
  const std::uintmax_t left = volume_.available();
  const fs::path staged = volume_.path() / ".record.json.lm-tmp-0000000000000001";

  EXPECT_EQ(
      disk_full_message([&] { write_file_durably(staged, std::string(left - kMiB + 1, 'n')); }),
      kDiskFullMessage);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(test::read_file(destination_), "old");

  const std::string fits(left - kMiB, 'n');
  write_file_durably(staged, fits);
  EXPECT_EQ(fs::file_size(staged), fits.size());
}

// The fixture's root check matters here too, since making a device node needs that privilege.
TEST_F(FullDisk, WriteThatRunsOutOfSpaceRemovesTheStagedFile) {
  // A device node with the numbers of /dev/full fails every write with ENOSPC; the node is
  // ours, so the clean-up removes only it.
  test::TempDir dir;
  // In an ordinary temporary folder rather than the tiny volume: where that has room, a check of
  // free space passes and the failure comes from the write itself.
  const fs::path staged = dir.path() / ".record.json.lm-tmp-0000000000000001";
  ASSERT_EQ(::mknod(staged.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0) << std::strerror(errno);
  EXPECT_EQ(disk_full_message([&] { write_file_durably(staged, std::string(100000, 'n')); }),
            kDiskFullMessage);
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(FullDisk, NoRoomForANewFileIsAFullDisk) {
  // Plenty of blocks but no inodes left: creating the staged file itself fails with ENOSPC.
  test::SmallVolume no_inodes("size=4m,nr_inodes=3");
  ASSERT_TRUE(no_inodes.is_mounted());
  // More attempts than the volume has inodes, so the later opens fail and their results are
  // ignored. Each descriptor closes at once, but the files made keep their inodes.
  for (int i = 0; i < 8; ++i) {
    UniqueFd(::open((no_inodes.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  const fs::path staged = no_inodes.path() / ".record.json.lm-tmp-0000000000000001";
  // One byte plus the margin fits easily in the 4 MiB volume, so the refusal comes from creating
  // the file, not from a shortage of blocks.
  EXPECT_EQ(disk_full_message([&] { write_file_durably(staged, "x"); }), kDiskFullMessage);
  EXPECT_FALSE(fs::exists(staged));
}

// A destination given without a folder lies in the current folder, and so does its check.
TEST(RelativeDestination, ItsFreeSpaceIsCheckedOnTheCurrentFolder) {
  if (!test::is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  test::SmallVolume volume;
  if (!volume.is_mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
  ASSERT_TRUE(volume.fill_until(kMiB - 4096));
  // Declared after the volume, so it is destroyed before the volume is unmounted.
  const test::ScopedCurrentFolder here(volume.path());
  // The path has no parent part to ask about. The volume is one block short of the margin, so even
  // an absent file or two bytes of content must be refused.
  EXPECT_THROW(staged_sibling_path("a.json"), DiskFull);
  EXPECT_THROW(write_file_durably(".a.json.lm-tmp-0123456789abcdef", "{}"), DiskFull);
}

// A volume without an exclusive rename (FAT, exFAT and SMB on macOS say ENOTSUP, older Linux
// file systems EINVAL): the create still refuses an existing file and never replaces it.
TEST(CommitStagedFile, CreateNewWithoutAnExclusiveRenameStillNeverReplaces) {
  for (const int error : {EINVAL, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(std::strerror(error));
    test::TempDir dir;
    const fs::path absent = dir.path() / "new.txt";
    const fs::path taken = dir.path() / "taken.txt";
    test::write_file(taken, "theirs");
    // The body reports through its return code: 0 when the second commit is refused with the
    // expected message, 2 for another message, 1 when it goes through.
    const int code = test::run_with_failing_call({SYS_renameat2, error}, [&] {
      const fs::path staged = staged_sibling_path(absent);
      write_file_durably(staged, "first");
      // The first commit has to succeed although the exclusive rename fails, so refusing every
      // create would not pass.
      commit_staged_file(staged, absent, StagedCommitMode::create_new, false);
      const fs::path second = staged_sibling_path(taken);
      write_file_durably(second, "ours");
      try {
        commit_staged_file(second, taken, StagedCommitMode::create_new, false);
      } catch (const std::runtime_error& refused) {
        discard_staged_file(second);
        return std::string(refused.what()) == "A file already exists at the chosen destination."
                   ? 0
                   : 2;
      }
      return 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_file(absent), "first");
    EXPECT_EQ(test::read_file(taken), "theirs");
    // Finds leftovers of either commit: no staged name or other helper file may remain beside the
    // two documents.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"new.txt", "taken.txt"}));
  }
}

}  // namespace
}  // namespace lanternfold::platform
