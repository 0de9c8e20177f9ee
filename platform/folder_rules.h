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
  // "/" down to Application Support: the system's and the user's, only judged, never changed;
  // writable by others only when sticky. A link here is followed when the folder holding it
  // passed and judge_link allows it.
  on_the_way,
  // Lanternfold, AI Apps, inbox, outbox and taken: this system's own, never a link; when the
  // user's, a looser mode is made 0700 (and a granting ACL entry removed); when root's
  // (Lanternfold only), refused if anyone else may write it, sticky or not.
  own,
  // Below Lanternfold, the same, but the user's alone (root's is refused too).
  private_folder,
};

enum class Verdict {
  ok,       // usable as it is
  repair,   // usable once its mode (or ACL) is made private; the user's own
  refused,  // not to be used; `reason` says why
};

// Why an entry is refused or repaired; reason_text gives the words.
enum class FolderReason {
  none,               // ok
  is_link,            // "it is a link"
  not_a_folder,       // "it is not a folder"
  another_users,      // "it belongs to another user"
  others_may_change,  // "other users may change it" (refused, or repaired when the user's)
  mode_not_private,   // "its mode is not 0700" (repaired)
  too_many_links,     // "it leads through too many links"
  unreadable_link,    // "its link could not be read"
  planted_link,       // "it is another user's link in a folder others may write" (judge_link)
  keeps_changing,     // "it keeps changing"
  cannot_open,        // "it could not be opened (...)", with the system's error
  sandboxed,          // a sandbox or the system's privacy protection keeps the process out
  volume_keeps_no_permissions,  // "its volume (FORMAT) keeps no permissions"
  volume_cannot_lock,           // "its volume (FORMAT) cannot lock files"
};

struct FolderVerdict {
  Verdict verdict = Verdict::ok;
  FolderReason reason = FolderReason::none;
  int error = 0;              // for cannot_open: its errno
  std::string volume_format;  // for the volume reasons: the volume's format, as the system names it

  FolderVerdict() = default;
  FolderVerdict(Verdict verdict, FolderReason reason, int error = 0)
      : verdict(verdict), reason(reason), error(error) {}
};

// The reason in the words the refusal and the doctor say; empty for none.
std::string reason_text(const FolderVerdict& verdict);

// The verdict on one entry in `role`, for the user `user`. A link is ok on_the_way (the walk
// follows it) and refused elsewhere.
FolderVerdict judge_folder(const FolderFacts& facts, FolderRole role, uid_t user);

// The verdict on following a link met on the way, for `user`, given the facts of the folder
// holding it: refused only when the link is neither the user's nor root's and the folder is
// sticky and writable by others (what Linux's protected_symlinks refuses).
FolderVerdict judge_link(const FolderFacts& link, const FolderFacts& holder, uid_t user);

}  // namespace lanternfold::platform
