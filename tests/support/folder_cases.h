// The folder cases: one table of ways a folder on the way to the mailbox can be spoilt, with
// what the bridge does about each and why. The mailbox's security tests and the doctor's tests
// both take their folder verdicts from it, so that the two cannot drift apart.
//
//   for (const FolderCase& c : folder_cases()) {
//     if (needs_root(c) && !is_root()) continue;
//     FolderCaseHome home;          // a private parent folder, HOME in it, the mailbox made
//     home.spoil(c);                // the case's folder spoilt
//     ... c.outcome, c.reason, home.folder(c.folder)
//   }
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/kit.h"

namespace lanternfold::test {

// Which folder, from HOME's parent down to the exchange folders.
enum class CaseFolder {
  home_parent,
  home,
  library,
  application_support,
  lanternfold,
  ai_apps,
  inbox,
  outbox,
  taken,
};

// How it is spoilt.
enum class Spoil {
  another_owner,  // given to the user nobody (65534); needs root
  link,           // moved aside and a link put in its place, pointing to it
  mode,           // its mode set to the case's `mode`
  file_in_place,  // removed, with a file of the same name in its place
};

// What the bridge does with it.
enum class Outcome {
  used,      // as it is (a link on the way is followed)
  repaired,  // made 0700 again (the user's own), then used
  refused,   // not used; the reason says why
};

struct FolderCase {
  const char* label;
  CaseFolder folder;
  Spoil spoil;
  mode_t mode;  // for Spoil::mode
  Outcome outcome;
  const char* reason;  // the verdict's reason text; empty for used
};

// Every case, grouped by folder from HOME's parent down.
const std::vector<FolderCase>& folder_cases();

// The case with this label; a failure of the calling test (and the first case) when none has it.
const FolderCase& folder_case(std::string_view label);

// True when spoiling the case needs root (another owner).
bool needs_root(const FolderCase& folder_case);

// The name of a folder as the cases' labels use it.
const char* folder_name(CaseFolder folder);

// A private folder with HOME in it (set for the life of the object) and the whole mailbox made,
// every folder the user's and 0700, the open record written with this process's id.
class FolderCaseHome {
 public:
  FolderCaseHome();
  explicit FolderCaseHome(const std::filesystem::path& under);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path folder(CaseFolder folder) const;

  // Spoils the case's folder as it says; a failure of the calling test when it could not.
  void spoil(const FolderCase& folder_case) const;

 private:
  TempDir parent_;
  std::filesystem::path home_;
  ScopedEnv env_;
};

}  // namespace lanternfold::test
