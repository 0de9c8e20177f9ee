/*
 * Judges HOME and then the folders agents::inspect_mailbox visits for it, and turns each verdict
 * into a report line. check_mailbox returns at once with a single problem when HOME is missing,
 * relative, not a folder or inside an app's container, so the walk starts from an absolute path
 * that stat found to be a folder. report_visit words one visit and, for a refused one, asks
 * refusal_fix for the remedy. The walk ends at the first problem. Nothing here changes a folder:
 * commands such as chmod or mv are text for the user to run.
 */
#include "doctor/mailbox_check.h"

#include <sys/stat.h>

#include <filesystem>

#include "agents/mailbox/mailbox.h"
#include "doctor/wording.h"
#include "platform/backend.h"
#include "platform/folder_rules.h"
#include "platform/user_folders.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;

// The link test comes first, so a link is described as a link whatever its other facts say; the
// target is left out when the visit holds none.
std::string description(const platform::FolderVisit& visit) {
  const platform::FolderFacts& facts = visit.facts;
  if (facts.is_link) {
    return "a link" + (visit.link_target.empty() ? "" : " to " + quoted(visit.link_target));
  }
  if (!facts.is_folder)
    return facts.mode == 0 ? "not a folder" : "a file of " + user_name(facts.owner);
  return "folder of " + user_name(facts.owner) + ", " + mode_text(facts.mode);
}

// Looks at the last component alone: /Users/ann/x/inbox matches, /Users/ann/inbox/x does not. The
// answer changes just the wording of a note about a folder that is not there yet.
bool made_on_first_use(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == "inbox" || name == "outbox" || name == "taken";
}

// True when `folder` is `home` or a folder above it.
bool holds_home(const fs::path& folder, const std::string& home) {
  // The prefix must end where a component ends. For home /Users/ann, the folder /Users holds it
  // because home[6] is '/', but /Users/an does not because home[9] is 'n'. The root is named
  // apart, since the character after it is already the start of a name.
  const std::string path = folder.string();
  return home == path || (home.rfind(path, 0) == 0 && (path == "/" || home[path.size()] == '/'));
}

// stat follows links, so for a linked folder the owner of the target counts. A path that cannot be
// looked at gives false, the same answer as another user's folder.
bool is_owned_by(const std::string& path, uid_t user) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && status.st_uid == user;
}

// A fix never hands another user's folder to the caller, removes another user's file or asks
// for root; for a HOME that is not the user's own it names the user's own home folder.
std::string refusal_fix(const platform::FolderVisit& visit, const std::string& home, uid_t user) {
  const std::string path = visit.path.string();
  const std::string owner = user_name(visit.facts.owner);
  const bool users_own = visit.facts.owner == user;
  const std::optional<std::string> own_home = home_of(user);
  // The comparison is of text, without the disk: /Users//ann equals /Users/ann, while a link that
  // leads to the user's home still counts as different. When home_of finds no home for the user,
  // HOME is taken as not their own.
  const bool not_own_home =
      !own_home || fs::path(*own_home).lexically_normal() != fs::path(home).lexically_normal();
  const std::string list_own_home = "HOME " + quoted(home) + " is not " + user_name(user) +
                                    "'s own home folder: list your own" +
                                    (own_home ? ", " + quoted(*own_home) : "") +
                                    ", as HOME in the app's setup (\"env\"), then restart the app.";
  switch (visit.verdict.reason) {
    case platform::FolderReason::another_users:
      // HOME is to blame when it is not the user's own home and either the refused folder is HOME
      // or above it, or HOME itself belongs to someone else. With HOME=/Users/bob run by ann, the
      // refusal of /Users/bob tells her to list her own home, not to ask about Bob's folder.
      if (not_own_home && (holds_home(visit.path, home) || !is_owned_by(home, user))) {
        return list_own_home;
      }
      return "It belongs to " + owner + ", not " + user_name(user) + ": " + kAskManager +
             " about it; Lanternfold uses no folder of another user.";
    case platform::FolderReason::others_may_change: {
      // Takes write access from group and others and leaves the rest: 0775 becomes 0755.
      std::string command = "chmod go-w " + shell_quoted(path);
      if (!visit.facts.acl_entry.empty()) {
        // Mode bits do not remove an access-control entry, so the backend's removal command
        // replaces the chmod. If the backend gives an empty one, the chmod stays.
        const std::string removal =
            platform::backend::acl_entry_removal(visit.facts.acl_entry, shell_quoted(path));
        if (!removal.empty()) command = removal;
      }
      // Changing a mode takes the owner (or root), so anyone else gets the command as something to
      // pass on.
      if (users_own) return "Run: " + command;
      return "It belongs to " + owner + ": " + kAskManager + " to let only its owner change it (" +
             command + ", run by its owner).";
    }
    case platform::FolderReason::is_link:
    case platform::FolderReason::planted_link:
      if (!users_own) {
        return "The link belongs to " + owner + ", not you: " + kAskManager +
               " about it; Lanternfold does not follow it.";
      }
      return "Remove the link (rm " + shell_quoted(path) +
             "; what it points to stays); Lanternfold makes the folder again.";
    case platform::FolderReason::not_a_folder:
      if (!users_own) {
        return "The file belongs to " + owner + ", not you: " + kAskManager +
               " about it; Lanternfold needs a folder of yours there.";
      }
      // mv keeps the file's content, whereas the link case can use rm because that leaves the
      // target alone.
      return "Move the file away (mv " + shell_quoted(path) + " " + shell_quoted(path + ".old") +
             "); Lanternfold makes the folder again.";
    case platform::FolderReason::cannot_open:
      if (not_own_home && (holds_home(visit.path, home) || !is_owned_by(home, user))) {
        return list_own_home;
      }
      // HOME is not the cause here, so the general advice after the switch applies.
      break;
    case platform::FolderReason::sandboxed:
      return "In System Settings choose Privacy & Security, then Full Disk Access, and allow "
             "Terminal and the AI app, then run the doctor again; if the app is sandboxed, use "
             "its version that runs outside a sandbox.";
    case platform::FolderReason::volume_keeps_no_permissions:
    case platform::FolderReason::volume_cannot_lock:
      return "Keep your home folder on a disk formatted as APFS or Mac OS Extended, or " +
             std::string(kAskManager) + "; no chmod can change what the volume keeps.";
    // Named one by one instead of under a default, so a compiler that checks enum switches can
    // point out a newly added reason.
    case platform::FolderReason::none:
    case platform::FolderReason::mode_not_private:
    case platform::FolderReason::too_many_links:
    case platform::FolderReason::unreadable_link:
    case platform::FolderReason::keeps_changing:
      break;
  }
  return "Check that " + user_name(user) + " may open " + quoted(path) + ", or " + kAskManager +
         ".";
}

// Existence is settled before the verdict is read. Of the verdicts, only refused adds a problem,
// and that is what stops the loop in check_mailbox.
void report_visit(std::vector<Check>& checks, const platform::FolderVisit& visit,
                  const std::string& home, uid_t user) {
  const std::string path = visit.path.string();
  if (!visit.exists) {
    add_note(checks, "mailbox.folder",
             path + " is not there yet: " +
                 (made_on_first_use(visit.path) ? "made on first use."
                                                : "Lanternfold makes it when it opens."));
    return;
  }
  switch (visit.verdict.verdict) {
    case platform::Verdict::ok:
      add_ok(checks, "mailbox.folder",
             path + ": " + description(visit) + (visit.facts.is_link ? ", followed." : "."));
      return;
    // A note, not a problem: the walk goes on to the folders below, and the exit status stays 0.
    case platform::Verdict::repair:
      add_note(checks, "mailbox.folder",
               path + ": " + description(visit) + ": " + platform::reason_text(visit.verdict) +
                   "; Lanternfold makes this 0700.");
      return;
    case platform::Verdict::refused:
      // A link or a file says what it is in the reason itself.
      add_problem(checks, "mailbox.folder",
                  path + ": " +
                      (visit.facts.is_folder ? description(visit) + ": " : std::string()) +
                      "Lanternfold does not use it: " + platform::reason_text(visit.verdict) +
                      (visit.facts.acl_entry.empty()
                           ? std::string()
                           : " (the access-control entry \"" + visit.facts.acl_entry + "\")") +
                      ".",
                  refusal_fix(visit, home, user));
      return;
  }
}

}  // namespace

std::vector<Check> check_mailbox(const std::optional<std::string>& home, uid_t user) {
  std::vector<Check> checks;
  if (!home || home->empty()) {
    add_problem(checks, "mailbox.home", "There is no HOME, so the bridge cannot find its folders.",
                "List HOME in the app's setup (\"env\") with the full path of your home folder.");
    return checks;
  }
  // HOME is known to be non-empty here, so its first character can be read.
  if ((*home)[0] != '/') {
    add_problem(checks, "mailbox.home",
                "HOME is " + quoted(*home) + ", not a full path, so the bridge refuses it.",
                "Set HOME to the full path of your home folder.");
    return checks;
  }
  struct stat status {};
  // stat follows links: a HOME that links to a folder passes, a dangling link fails.
  if (::stat(home->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    add_problem(checks, "mailbox.home",
                "HOME is " + quoted(*home) + ", which is not a folder here.",
                "Set HOME to the full path of your home folder.");
    return checks;
  }
  if (platform::is_inside_app_container(*home)) {
    add_problem(checks, "mailbox.home",
                "HOME is " + quoted(*home) +
                    ", inside an app's container: the app runs in a sandbox, and the programs it "
                    "starts get that folder as their home, where Lanternfold keeps nothing.",
                "Use a version of the app that runs outside a sandbox; setting HOME in \"env\" "
                "does not lift the sandbox.");
    return checks;
  }
  add_ok(checks, "mailbox.home",
         "HOME is " + quoted(*home) + ", judged as " + user_name(user) + " (uid " +
             std::to_string(user) + ").");
  for (const platform::FolderVisit& visit : agents::inspect_mailbox(*home, user)) {
    report_visit(checks, visit, *home, user);
    // The HOME tests above return on their own problems, so a problem found here comes from the
    // visit just reported.
    if (has_problem(checks)) break;
  }
  return checks;
}

}  // namespace lanternfold::doctor
