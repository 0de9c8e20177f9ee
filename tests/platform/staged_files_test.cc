#include "platform/staged_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr char kDiskFullMessage[] =
    "The disk is full, so Lanternfold could not save this change. Nothing was lost: free some "
    "space on this computer, then try again.";

std::set<std::string> entries(const fs::path& directory) {
  const std::vector<std::string> names = lanternfold::test::entries_of(directory);
  return {names.begin(), names.end()};
}

// Runs `body` and gives the message of the DiskFull it throws, or a note of what happened.
template <typename Body>
std::string disk_full_message(Body body) {
  try {
    body();
  } catch (const DiskFull& full) {
    return full.what();
  } catch (const std::exception& other) {
    return std::string("other exception: ") + other.what();
  }
  return "no exception";
}

// -- Staged names ------------------------------------------------------------------------------

TEST(StagedSiblingPath, IsAFreshHiddenSiblingWithSixteenHexDigits) {
  const fs::path first = staged_sibling_path("/x/open.json");
  const fs::path second = staged_sibling_path("/x/open.json");
  EXPECT_EQ(first.parent_path(), "/x");
  const std::string name = first.filename().string();
  ASSERT_EQ(name.size(), std::string("open.json").size() + 25);
  EXPECT_TRUE(name.starts_with(".open.json.lm-tmp-")) << name;
  EXPECT_EQ(name.substr(18).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_NE(first, second);
}

TEST(StagedSiblingPath, MissingParentFolderMakesNoSpaceCheck) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "missing" / "record.json";
  EXPECT_EQ(staged_sibling_path(destination).parent_path(), destination.parent_path());
}

// -- Writing and committing --------------------------------------------------------------------

TEST(WriteFileDurably, WritesExactBytesAndTruncatesWhatWasThere) {
  test::TempDir dir;
  const fs::path staged = dir.path() / ".a.lm-tmp-0000000000000001";
  test::write_file(staged, std::string(10000, 'o'));
  const std::string content("bin\0ary\n\xff", 10);
  write_file_durably(staged, content);
  EXPECT_EQ(test::read_file(staged), content);
}

TEST(WriteFileDurably, StagedFileInAMissingFolderCannotBeCreated) {
  test::TempDir dir;
  try {
    write_file_durably(dir.path() / "missing" / ".a.lm-tmp-0000000000000001", "x");
    FAIL() << "expected a runtime error";
  } catch (const DiskFull&) {
    FAIL() << "a missing folder is no full disk";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "A staged file could not be created.");
  }
}

TEST(CommitStagedFile, ReplaceLeavesOnlyTheNewContent) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "record.json";
  test::write_file(destination, "old");
  const fs::path staged = staged_sibling_path(destination);
  write_file_durably(staged, "new");
  commit_staged_file(staged, destination, StagedCommitMode::replace, false);
  EXPECT_EQ(test::read_file(destination), "new");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"record.json"});
}

TEST(CommitStagedFile, CreateNewMakesAnAbsentFile) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "draft.txt";
  const fs::path staged = staged_sibling_path(destination);
  write_file_durably(staged, "first");
  commit_staged_file(staged, destination, StagedCommitMode::create_new, false);
  EXPECT_EQ(test::read_file(destination), "first");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"draft.txt"});
}

TEST(CommitStagedFile, CreateNewOverAnExistingFileChangesNeither) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "draft.txt";
  test::write_file(destination, "theirs");
  const fs::path staged = staged_sibling_path(destination);
  write_file_durably(staged, "ours");
  for (const auto mode : {StagedCommitMode::create_new, static_cast<StagedCommitMode>(7)}) {
    try {
      commit_staged_file(staged, destination, mode, true);
      FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "A file already exists at the chosen destination.");
    }
    EXPECT_EQ(test::read_file(destination), "theirs");
    EXPECT_EQ(test::read_file(staged), "ours");
  }
}

TEST(CommitStagedFile, FailedMoveNamesTheSystemError) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "record.json";
  test::write_file(destination, "old");
  const fs::path never_written = dir.path() / ".record.json.lm-tmp-0000000000000001";
  for (const auto mode : {StagedCommitMode::replace, StagedCommitMode::create_new}) {
    try {
      commit_staged_file(never_written, dir.path() / "new.json", mode, false);
      FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(),
                   "The file could not be committed atomically: No such file or directory");
    }
  }
  EXPECT_EQ(test::read_file(destination), "old");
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
  ScopedInodeFlags(const fs::path& file, int flags) : file_(file) {
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    set_ = descriptor && ::ioctl(descriptor.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  ScopedInodeFlags(const ScopedInodeFlags&) = delete;
  ScopedInodeFlags& operator=(const ScopedInodeFlags&) = delete;
  ~ScopedInodeFlags() {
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
    ScopedInodeFlags flags(destination, flag);
    if (!flags.is_set()) GTEST_SKIP() << "this file system keeps no inode flags";
    try {
      commit_staged_file(staged, destination, StagedCommitMode::replace, true);
      FAIL() << "expected a conflict for flag " << flag;
    } catch (const DocumentWriteConflict& conflict) {
      EXPECT_EQ(conflict.reason, 2);
      EXPECT_EQ(conflict.what(), protected_message("Brief v2.docx"));
    }
    EXPECT_EQ(test::read_file(destination), "signed");
    EXPECT_EQ(test::read_file(staged), "edited");
  }
}

TEST(DocumentCommit, DocumentTheProcessMayNotWriteIsAConflict) {
  if (!test::is_root()) GTEST_SKIP() << "dropping to another user needs root";
  const std::optional<fs::path> reachable = lanternfold::test::place_nobody_can_reach();
  if (!reachable) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
  test::TempDir dir(*reachable);
  // The folder is open to everyone, so only the document's own permission stands in the way.
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path destination = dir.path() / "brief.txt";
  test::write_file(destination, "signed");
  fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  const fs::path staged = staged_sibling_path(destination);

  const int status = test::run_as_nobody([&] {
    try {
      write_file_durably(staged, "edited");
      commit_staged_file(staged, destination, StagedCommitMode::replace, true);
      return 1;
    } catch (const DocumentWriteConflict& conflict) {
      if (conflict.reason != 2) return 2;
      return conflict.what() == protected_message("brief.txt") ? 0 : 3;
    } catch (...) {
      return 4;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::read_file(destination), "signed");

  // The same move is fine for the system's own records, which are not guarded this way.
  const int record_status = test::run_as_nobody([&] {
    try {
      commit_staged_file(staged, destination, StagedCommitMode::replace, false);
      return 0;
    } catch (...) {
      return 1;
    }
  });
  EXPECT_EQ(record_status, 0);
  EXPECT_EQ(test::read_file(destination), "edited");
}

TEST(DocumentCommit, AbsentDocumentIsNoConflict) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "new.txt";
  const fs::path staged = staged_sibling_path(destination);
  write_file_durably(staged, "fresh");
  commit_staged_file(staged, destination, StagedCommitMode::replace, true);
  EXPECT_EQ(test::read_file(destination), "fresh");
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
  const struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(destination.c_str(), long_ago), 0);

  const fs::path staged = staged_sibling_path(destination);
  write_file_durably(staged, "new");
  ASSERT_EQ(::utimes(staged.c_str(), long_ago), 0);  // prepared a while before the commit
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  commit_staged_file(staged, destination, StagedCommitMode::replace, true);

  EXPECT_EQ(test::read_file(destination), "new");
  struct stat status {};
  ASSERT_EQ(::stat(destination.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_GE(std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec), before);
  std::vector<char> value(64);
  const ssize_t length =
      ::getxattr(destination.c_str(), "user.lanternfold.note", value.data(), value.size());
  ASSERT_GE(length, 0);
  EXPECT_EQ(std::string(value.data(), static_cast<std::size_t>(length)), note);
}

TEST(CarryDocumentMetadata, MissingOldFileChangesNothing) {
  test::TempDir dir;
  const fs::path to = dir.path() / "new.txt";
  test::write_file(to, "x");
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  const struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(to.c_str(), long_ago), 0);
  carry_document_metadata(dir.path() / "absent.txt", to);
  struct stat status {};
  ASSERT_EQ(::stat(to.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
}

// -- Discarding --------------------------------------------------------------------------------

TEST(DiscardStagedFile, RemovesTheStagedFileAndItsPartLeftoversOnly) {
  test::TempDir dir;
  const std::set<std::string> kept = {
      ".a.lm-tmp-0123456789abcdef.1.tmp", ".a.lm-tmp-fedcba9876543210",
      ".a.lm-tmp-fedcba9876543210.1.part", "a", ".a.lm-tmp-0123456789abcdef.part.x"};
  for (const std::string& name : kept) test::write_file(dir.path() / name, "keep");
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef", "staged");
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef.1.part", "leftover");
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef..part", "leftover");

  discard_staged_file(dir.path() / ".a.lm-tmp-0123456789abcdef");
  EXPECT_EQ(entries(dir.path()), kept);
}

TEST(DiscardStagedFile, NeverCreatedStagedFileIsQuiet) {
  test::TempDir dir;
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef.1.part", "leftover");
  discard_staged_file(dir.path() / ".a.lm-tmp-0123456789abcdef");
  discard_staged_file(dir.path() / "missing" / ".a.lm-tmp-0123456789abcdef");
  EXPECT_TRUE(entries(dir.path()).empty());
}

// -- A full disk -------------------------------------------------------------------------------

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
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
  leave(kMiB + 64 * 1024);
  const std::uintmax_t left = volume_.available();
  // A sparse destination takes no blocks, so its size can be set to the exact boundary.
  fs::resize_file(destination_, left - kMiB);
  EXPECT_NO_THROW(staged_sibling_path(destination_));
  fs::resize_file(destination_, left - kMiB + 1);
  EXPECT_EQ(disk_full_message([&] { staged_sibling_path(destination_); }), kDiskFullMessage);
  EXPECT_EQ(entries_but_fillers(), std::set<std::string>{"record.json"});
  EXPECT_EQ(fs::file_size(destination_), left - kMiB + 1);
}

TEST_F(FullDisk, AbsentDestinationNeedsTheMarginOnly) {
  leave(kMiB);
  EXPECT_NO_THROW(staged_sibling_path(volume_.path() / "absent.json"));
  leave(kMiB - 4096);
  EXPECT_EQ(disk_full_message([&] { staged_sibling_path(volume_.path() / "absent.json"); }),
            kDiskFullMessage);
}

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

TEST_F(FullDisk, WriteThatRunsOutOfSpaceRemovesTheStagedFile) {
  // A device node with the numbers of /dev/full fails every write with ENOSPC; the node is
  // ours, so the clean-up removes only it.
  test::TempDir dir;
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
  for (int i = 0; i < 8; ++i) {
    UniqueFd(::open((no_inodes.path() / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  const fs::path staged = no_inodes.path() / ".record.json.lm-tmp-0000000000000001";
  EXPECT_EQ(disk_full_message([&] { write_file_durably(staged, "x"); }), kDiskFullMessage);
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace lanternfold::platform
