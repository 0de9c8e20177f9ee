// The rules a folder on the way to the mailbox must meet, as pure judges: what a folder's status
// says in, a verdict and its reason out. The openers and the doctor both ask them.
#pragma once

#include <sys/types.h>

#include <string>

namespace lanternfold::platform {

// What the rules look at of one entry, as its own status (a link not followed) shows it.
struct FolderFacts {
  bool is_link = false;
  bool is_folder = false;
  uid_t owner = 0;
  mode_t mode = 0;  // the whole st_mode
  // An access-control entry lets someone other than the owner write, add or delete in it
  // (macOS extended ACLs; on Linux a granted write shows in the mode's group bits).
  bool acl_lets_others_write = false;
  // That entry as who and which rights ("group:staff allow add_file"); empty without one.
  std::string acl_entry;
};

// Where a folder lies on the way to the mailbox.
enum class FolderRole {
  // "/" down to Application Support: the system's and the user's, only judged, never changed.
  // A link here is followed when the folder holding it passed.
  on_the_way,
  // Lanternfold, AI Apps, inbox, outbox and taken: this system's own, never a link; when the
  // user's, a looser mode is made 0700 (and a granting ACL entry removed).
  own,
  // Below Lanternfold, the same, but the user's alone (root's is refused too).
  private_folder,
};

enum class Verdict {
  ok,       // usable as it is
  repair,   // usable once its mode (or ACL) is made private; the user's own
  refused,  // not to be used; `reason` says why
};

struct FolderVerdict {
  Verdict verdict = Verdict::ok;
  // For refused: "it is a link", "it is not a folder", "it belongs to another user", "other
  // users may change it"; from the walk also why it could not be opened, the sandbox that
  // keeps it out, or what its volume lacks. For repair: "other users may change it" or "its mode is
  // not 0700". Empty for ok.
  std::string reason;
};

// The verdict on one entry in `role`, for the user `user`. A link is ok on_the_way (the walk
// follows it) and refused elsewhere.
FolderVerdict judge_folder(const FolderFacts& facts, FolderRole role, uid_t user);

}  // namespace lanternfold::platform
