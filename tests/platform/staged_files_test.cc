/*
 * Follows a staged file through its life: a hidden name beside the destination, a durable write to
 * that name, then either a commit that moves it into place or a discard that removes it. Most
 * tests run these calls in that order in a temporary folder and then compare contents and folder
 * listings, so that leftovers show up as well as wrong bytes. The last argument of the commit
 * turns on the guard for documents, which refuses a destination the process may not write. Error
 * texts are compared word for word. The test of that guard needs root, because it acts as another
 * user.
 */
#include "platform/staged_files.h"

#include <sys/stat.h>
#include <sys/time.h>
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

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;

// A set, so that comparisons do not depend on the order in which the folder is listed.
std::set<std::string> entries(const fs::path& directory) {
  const std::vector<std::string> names = lanternfold::test::entries_of(directory);
  return {names.begin(), names.end()};
}

// -- Staged names ------------------------------------------------------------------------------

TEST(StagedSiblingPath, IsAFreshHiddenSiblingWithSixteenHexDigits) {
  const fs::path first = staged_sibling_path("/x/open.json");
  const fs::path second = staged_sibling_path("/x/open.json");
  EXPECT_EQ(first.parent_path(), "/x");
  const std::string name = first.filename().string();
  // The 25 extra characters are the leading dot, the 8 of ".lm-tmp-" and 16 digits. The assertion
  // stops the test here if the length is wrong, since the `substr` below relies on it.
  ASSERT_EQ(name.size(), std::string("open.json").size() + 25);
  EXPECT_TRUE(name.starts_with(".open.json.lm-tmp-")) << name;
  // The prefix ".open.json.lm-tmp-" is 18 characters long, so what is left of the 34 is the 16
  // digits.
  EXPECT_EQ(name.substr(18).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_NE(first, second);
}

TEST(StagedSiblingPath, MissingParentFolderMakesNoSpaceCheck) {
  test::TempDir dir;
  const fs::path destination = dir.path() / "missing" / "record.json";
  // There is no folder whose free space could be measured, yet a name is still given; the missing
  // folder only becomes an error when the staged file is written.
  EXPECT_EQ(staged_sibling_path(destination).parent_path(), destination.parent_path());
}

// -- Writing and committing --------------------------------------------------------------------

TEST(WriteFileDurably, WritesExactBytesAndTruncatesWhatWasThere) {
  test::TempDir dir;
  const fs::path staged = dir.path() / ".a.lm-tmp-0000000000000001";
  // Much longer than the new content: without truncation, 9990 of these bytes would remain behind
  // it.
  test::write_file(staged, std::string(10000, 'o'));
  // The explicit length keeps the zero byte in the middle, where a plain C string would end. The
  // tenth byte is the literal's own closing zero.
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
  // The staged name must be gone as well: a commit moves the file and does not copy it.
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
  // A mode of 7, cast to the enum, must meet the same refusal as create_new, so that an unexpected
  // value never overwrites a file. The second round reuses the staged file, which works because
  // the first refusal left it in place.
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
      // new.json does not exist either, so create_new gets past its "already exists" refusal and
      // both modes fail on the missing staged file, with the system's text for ENOENT.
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

TEST(DocumentCommit, DocumentTheProcessMayNotWriteIsAConflict) {
  if (!test::is_root()) GTEST_SKIP() << "dropping to another user needs root";
  const std::optional<fs::path> reachable = lanternfold::test::place_nobody_can_reach();
  if (!reachable) GTEST_SKIP() << "no temporary folder that the user nobody can reach";
  test::TempDir dir(*reachable);
  // The folder is open to everyone, so only the document's own permission stands in the way.
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path destination = dir.path() / "brief.txt";
  test::write_file(destination, "signed");
  // Mode 0644 on a file owned by root: the user nobody can read it but not write it.
  fs::permissions(destination, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  const fs::path staged = staged_sibling_path(destination);

  // The outcome comes back as a number: 0 for the expected conflict, 1 for no exception, 2 for a
  // wrong reason, 3 for a wrong message and 4 for any other exception.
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
      // Works only because the refused commit above kept the staged file. With the guard off, the
      // same user replaces the same read-only file.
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
  // Replace mode with the guard on also serves for a first save: nothing is there to protect, so
  // the file is simply created.
  commit_staged_file(staged, destination, StagedCommitMode::replace, true);
  EXPECT_EQ(test::read_file(destination), "fresh");
}

TEST(CarryDocumentMetadata, MissingOldFileChangesNothing) {
  test::TempDir dir;
  const fs::path to = dir.path() / "new.txt";
  test::write_file(to, "x");
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  const struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  // Set after the content is written, because writing would move the modification time to now. Any
  // later touch by the call under test would then show.
  ASSERT_EQ(::utimes(to.c_str(), long_ago), 0);
  carry_document_metadata(dir.path() / "absent.txt", to);
  struct stat status {};
  ASSERT_EQ(::stat(to.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_mtime, 1000000000);
}

// -- Discarding --------------------------------------------------------------------------------

TEST(DiscardStagedFile, RemovesTheStagedFileAndItsPartLeftoversOnly) {
  test::TempDir dir;
  // Near misses that must stay: a wrong ending, another staged file and its own leftover, the
  // plain destination, and a name with ".part" in the middle instead of at the end.
  const std::set<std::string> kept = {
      ".a.lm-tmp-0123456789abcdef.1.tmp", ".a.lm-tmp-fedcba9876543210",
      ".a.lm-tmp-fedcba9876543210.1.part", "a", ".a.lm-tmp-0123456789abcdef.part.x"};
  for (const std::string& name : kept) test::write_file(dir.path() / name, "keep");
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef", "staged");
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef.1.part", "leftover");
  // Nothing stands between the two dots, and it still counts as a leftover.
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef..part", "leftover");

  discard_staged_file(dir.path() / ".a.lm-tmp-0123456789abcdef");
  EXPECT_EQ(entries(dir.path()), kept);
}

TEST(DiscardStagedFile, NeverCreatedStagedFileIsQuiet) {
  test::TempDir dir;
  test::write_file(dir.path() / ".a.lm-tmp-0123456789abcdef.1.part", "leftover");
  discard_staged_file(dir.path() / ".a.lm-tmp-0123456789abcdef");
  // Neither a missing staged file nor a missing folder may throw, so clean-up can be called
  // without checking first.
  discard_staged_file(dir.path() / "missing" / ".a.lm-tmp-0123456789abcdef");
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
}  // namespace lanternfold::platform
