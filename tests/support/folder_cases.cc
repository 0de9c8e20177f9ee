/*
 * Lists ways to spoil one folder on the path to the mailbox and builds a home in which to act them
 * out. A test takes a row from the table, makes a fresh home with sound folders, spoils it by that
 * row and compares the verdict with the row's outcome and reason. Rows and homes meet through the
 * folder enumerators, which folder() turns into paths, so the table holds no path of its own.
 * Making a home changes HOME for the whole process until the object goes.
 */
#include "tests/support/folder_cases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <system_error>

namespace lanternfold::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char kLink[] = "it is a link";
constexpr const char kNoFolder[] = "it is not a folder";
constexpr const char kOthers[] = "it belongs to another user";
constexpr const char kChange[] = "other users may change it";
constexpr const char kNot0700[] = "its mode is not 0700";

using C = CaseFolder;
using S = Spoil;
using O = Outcome;

// The folders from HOME down, as made before a case spoils one.
constexpr CaseFolder kMade[] = {C::home,        C::library, C::application_support,
                                C::lanternfold, C::ai_apps, C::inbox,
                                C::outbox,      C::taken};

}  // namespace

// Built on the first call and kept until the process ends, so references into it stay valid.
const std::vector<FolderCase>& folder_cases() {
  // The reason follows the mode's bits. 0775 has the group write bit (0775 & 022 is 020), so
  // others may change the folder; 0755 has neither write bit, so its mode is merely not 0700. The
  // sticky bit excuses 01777 on HOME's parent but not from Lanternfold down.
  static const std::vector<FolderCase> cases = {
      // On the way ("/" down to Application Support): the user's or root's, nobody else may
      // change it unless sticky; a link is followed.
      {"HOME's parent of another user", C::home_parent, S::another_owner, 0, O::refused, kOthers},
      {"HOME's parent open to all", C::home_parent, S::mode, 0777, O::refused, kChange},
      {"HOME's parent shared like /tmp", C::home_parent, S::mode, 01777, O::used, ""},
      {"the home open to all", C::home, S::mode, 0777, O::refused, kChange},
      {"the home of another user", C::home, S::another_owner, 0, O::refused, kOthers},
      {"the home a link to a folder of the user's", C::home, S::link, 0, O::used, ""},
      {"Library of the group", C::library, S::mode, 0775, O::refused, kChange},
      {"Library a link to a folder of the user's", C::library, S::link, 0, O::used, ""},
      {"Library a file", C::library, S::file_in_place, 0, O::refused, kNoFolder},
      {"Application Support of another user", C::application_support, S::another_owner, 0,
       O::refused, kOthers},
      {"Application Support of the group", C::application_support, S::mode, 0770, O::refused,
       kChange},
      // Lanternfold and below: this system's own, never a link; the user's own loose ones are
      // made 0700 again.
      {"Lanternfold open to all", C::lanternfold, S::mode, 0777, O::repaired, kChange},
      {"Lanternfold sticky", C::lanternfold, S::mode, 01777, O::repaired, kChange},
      {"Lanternfold 0775", C::lanternfold, S::mode, 0775, O::repaired, kChange},
      {"Lanternfold 0755", C::lanternfold, S::mode, 0755, O::repaired, kNot0700},
      {"Lanternfold a link", C::lanternfold, S::link, 0, O::refused, kLink},
      {"Lanternfold a file", C::lanternfold, S::file_in_place, 0, O::refused, kNoFolder},
      {"Lanternfold of another user", C::lanternfold, S::another_owner, 0, O::refused, kOthers},
      {"AI Apps open to all", C::ai_apps, S::mode, 0777, O::repaired, kChange},
      {"AI Apps a link", C::ai_apps, S::link, 0, O::refused, kLink},
      {"AI Apps of another user", C::ai_apps, S::another_owner, 0, O::refused, kOthers},
      {"inbox a link", C::inbox, S::link, 0, O::refused, kLink},
      {"inbox of another user", C::inbox, S::another_owner, 0, O::refused, kOthers},
      {"inbox 0750", C::inbox, S::mode, 0750, O::repaired, kNot0700},
      {"outbox a link", C::outbox, S::link, 0, O::refused, kLink},
      {"outbox of another user", C::outbox, S::another_owner, 0, O::refused, kOthers},
      {"outbox a file", C::outbox, S::file_in_place, 0, O::refused, kNoFolder},
      {"taken a link", C::taken, S::link, 0, O::refused, kLink},
      {"taken of another user", C::taken, S::another_owner, 0, O::refused, kOthers},
      {"taken open to all", C::taken, S::mode, 0777, O::repaired, kChange},
  };
  return cases;
}

// Compares text, not pointers, and gives the first match, so labels must differ from each other.
const FolderCase& folder_case(std::string_view label) {
  for (const FolderCase& known : folder_cases()) {
    if (label == known.label) return known;
  }
  // This failure does not end the function, so a valid row must still be returned.
  ADD_FAILURE() << "no folder case is labelled " << label;
  return folder_cases().front();
}

bool needs_root(const FolderCase& folder_case) {
  return folder_case.spoil == Spoil::another_owner;
}

// The names for inbox, outbox and taken are also path components: folder() appends them, so
// changing one of those moves the folder.
const char* folder_name(CaseFolder folder) {
  switch (folder) {
    case C::home_parent:
      return "HOME's parent";
    case C::home:
      return "HOME";
    case C::library:
      return "Library";
    case C::application_support:
      return "Application Support";
    case C::lanternfold:
      return "Lanternfold";
    case C::ai_apps:
      return "AI Apps";
    case C::inbox:
      return "inbox";
    case C::outbox:
      return "outbox";
    case C::taken:
      return "taken";
  }
  return "";
}

FolderCaseHome::FolderCaseHome() : FolderCaseHome(fs::temp_directory_path()) {}

// Members are made in the order parent, home, environment, each needing the one before. They go in
// reverse, so HOME is restored before its folder is removed.
FolderCaseHome::FolderCaseHome(const fs::path& under)
    : parent_(under), home_(parent_.path() / "home"), env_("HOME", home_.string()) {
  for (const CaseFolder made : kMade) {
    const fs::path path = folder(made);
    fs::create_directories(path);
    // Creation is subject to the umask: with 022 a folder would come out 0755, which the table
    // counts as a fault. Setting the mode outright keeps every unspoilt folder at 0700.
    fs::permissions(path, fs::perms::owner_all);
  }
  const fs::path record = folder(C::ai_apps) / "open.json";
  write_file(record, "{\"at\":" + std::to_string(now_seconds()) +
                         ",\"pid\":" + std::to_string(::getpid()) + "}");
  // The stream creates the file with the umask's mode, 0644 under 022; this narrows it to 0600.
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
}

// Works the path out without looking at the disk, so after spoil() it still names the spoilt
// place, such as the link and not its target.
fs::path FolderCaseHome::folder(CaseFolder which) const {
  const fs::path support = home_ / "Library" / "Application Support";
  switch (which) {
    case C::home_parent:
      return parent_.path();
    case C::home:
      return home_;
    case C::library:
      return home_ / "Library";
    case C::application_support:
      return support;
    case C::lanternfold:
      return support / "Lanternfold";
    case C::ai_apps:
      return support / "Lanternfold" / "AI Apps";
    case C::inbox:
    case C::outbox:
    case C::taken:
      return support / "Lanternfold" / "AI Apps" / folder_name(which);
  }
  return {};
}

// The assertions return from this function only. After a failure the calling test runs on unless
// it checks for one.
void FolderCaseHome::spoil(const FolderCase& folder_case) const {
  const fs::path path = folder(folder_case.folder);
  std::error_code error;
  switch (folder_case.spoil) {
    case S::another_owner:
      // Only the folder itself changes hands; what lies in it keeps its owner.
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
      return;
    case S::link: {
      // What it held stays, beside it, where the link points.
      const fs::path aside = path.string() + ".real";
      // The rename comes first because the link needs the name to be free.
      fs::rename(path, aside, error);
      ASSERT_FALSE(error) << error.message();
      // The target is a bare name, resolved beside the link: inbox points to inbox.real in the
      // same folder.
      fs::create_directory_symlink(aside.filename(), path, error);
      ASSERT_FALSE(error) << error.message();
      return;
    }
    case S::mode:
      // Unlike a mode given at creation, this one is not cut by the umask, so 0777 arrives whole.
      ASSERT_EQ(::chmod(path.c_str(), folder_case.mode), 0) << path;
      return;
    case S::file_in_place:
      // Everything below goes too: spoiling Lanternfold this way also removes the mailbox and its
      // open record.
      fs::remove_all(path, error);
      ASSERT_FALSE(error) << error.message();
      ASSERT_TRUE(write_file(path, "not a folder"));
      return;
  }
}

}  // namespace lanternfold::test
