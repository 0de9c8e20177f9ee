/*
 * Checks that a record folder is created with its missing parents, that an existing one is left
 * alone, and that a file in the way gives the user-facing message. The folder tests act on
 * temporary directories, and error_of turns exceptions into text to compare. The last test covers
 * the random hex strings.
 */
#include "platform/record_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "platform/staged_files.h"
#include "tests/platform/record_directory_outcome.h"
#include "tests/support/kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kCouldNotMakeFolder[] =
    "Lanternfold could not make the folder it keeps this record in, so nothing was saved.";

TEST(EnsureRecordDirectory, CreatesEveryMissingLevelWithDefaultPermissions) {
  test::TempDir dir;
  // New folders ask for 0777, and the mask takes away 027, which gives the 0750 expected below.
  test::ScopedUmask mask(027);
  const fs::path leaf = dir.path() / "AI Apps" / "inbox" / "new";
  ensure_record_directory(leaf);
  for (const fs::path& level : {dir.path() / "AI Apps", dir.path() / "AI Apps" / "inbox", leaf}) {
    struct stat status {};
    ASSERT_EQ(::stat(level.c_str(), &status), 0) << level;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0750u) << level;
  }
  // Asking again is no error and changes nothing.
  fs::permissions(leaf, fs::perms::owner_all);
  // The leaf is now 0700, not 0750, so a second call that reset the permissions would show.
  ensure_record_directory(leaf);
  EXPECT_EQ(fs::status(leaf).permissions(), fs::perms::owner_all);
}

TEST(EnsureRecordDirectory, AFileInTheWayIsReported) {
  test::TempDir dir;
  lanternfold::test::write_file(dir.path() / "taken", "x");
  EXPECT_EQ(error_of(dir.path() / "taken"), kCouldNotMakeFolder);
  EXPECT_EQ(error_of(dir.path() / "taken" / "inbox"), kCouldNotMakeFolder);
}

TEST(EnsureRecordDirectory, RelativeSingleNameIsMadeInTheCurrentDirectory) {
  test::TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // A single name has an empty parent path. error_of returns failures as text, so the current
  // directory, which the whole process shares, is put back before the checks.
  const std::string failure = error_of("records");
  fs::current_path(before);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "records"));
}

TEST(SecureRandomHex, GivesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(secure_random_hex(0), "");
  const std::string id = secure_random_hex(16);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, secure_random_hex(16));

  // Enough bytes that every digit shows up, and never an upper-case one.
  const std::string many = secure_random_hex(4096);
  ASSERT_EQ(many.size(), 8192u);
  // Comparing whole sets catches both a missing digit and a stray character. With 8192 random
  // digits, the chance that one of the sixteen is absent is negligible.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()),
            (std::set<char>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd',
                            'e', 'f'}));
}

}  // namespace
}  // namespace lanternfold::platform
