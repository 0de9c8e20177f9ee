/*
 * Decides whether Lanternfold counts as open and reports it as one "workspace.open" check. It
 * needs an absolute HOME first, then looks up the mailbox beneath it, reads the open record and
 * asks for the workspace's state; each step that fails adds its problem and ends the check there.
 * The state picks the message, while the record read here supplies the process id and the age
 * quoted in it. Exceptions from the mailbox lookup and from the state become problems too, so the
 * caller can go on with its other checks.
 */
#include "doctor/workspace_check.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "doctor/wording.h"
#include "platform/folder_rules.h"

namespace lanternfold::doctor {
namespace {

// Wall-clock time in whole seconds, to be set against the record's `at`. This clock can be set
// back, so a difference taken from it can be negative.
std::int64_t now_in_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<Check> check_workspace(const std::optional<std::string>& home, uid_t user,
                                   std::chrono::seconds max_age) {
  std::vector<Check> checks;
  const std::string open_it = "Open Lanternfold on this computer, then run the doctor again.";
  // A relative HOME would be resolved against the doctor's own working folder and so point at some
  // other place.
  if (!home || home->empty() || (*home)[0] != '/') {
    add_problem(checks, "workspace.open",
                "Lanternfold's open record cannot be looked for without a "
                "usable HOME.",
                "List HOME in the app's setup (\"env\") with the full path of your home folder.");
    return checks;
  }
  platform::WalkRules rules;
  rules.user = user;
  rules.repair = false;
  std::optional<agents::Mailbox> mailbox;
  try {
    mailbox = agents::look_at_mailbox(*home, rules);
  } catch (const std::exception& error) {
    add_problem(checks, "workspace.open",
                std::string("The mailbox cannot be used: ") + error.what(),
                "Fix the folder the mailbox check names, then run the doctor again.");
    return checks;
  }
  // An empty result is told apart from an exception: here the folders are not there yet and
  // opening Lanternfold is the advice, above a folder has to be fixed first.
  if (!mailbox) {
    add_problem(checks, "workspace.open",
                "Lanternfold is not open: it has not made its folders yet.", open_it);
    return checks;
  }
  const std::string record_file = (mailbox->root.path / agents::kOpenRecordName).string();
  // For messages only; lstat and shell_quoted below need the bare path.
  const std::string record_path = quoted(record_file);
  const std::optional<agents::WorkspaceOpenRecord> record = agents::read_open_record(*mailbox);
  // Positive for a record written in the past, negative for one dated ahead: at 1000, a record
  // from 880 gives 120 and one from 1060 gives -60. Without a record it is 0.
  const std::int64_t age = record ? now_in_seconds() - record->at : 0;
  agents::WorkspaceState state = agents::WorkspaceState::no_record;
  try {
    // Judged from the mailbox, not from `record`, so the file may have changed between the two
    // reads; hence the messages below test `record` before using its pid.
    state = agents::workspace_state(*mailbox, max_age);
  } catch (const std::exception& error) {
    // A record there but not readable now (a failing drive, no descriptors left) says nothing
    // of the workspace, and the doctor's other checks still have their say.
    add_problem(checks, "workspace.open",
                std::string("Lanternfold's open record cannot be read just now: ") + error.what(),
                "Run the doctor again; if this stays, check the disk your home folder is on.");
    return checks;
  }
  switch (state) {
    case agents::WorkspaceState::open:
      add_ok(checks, "workspace.open",
             "Lanternfold is open (process " + std::to_string(record ? record->pid : 0) +
                 ", its open record written " + std::to_string(age) + " s ago).");
      return checks;
    case agents::WorkspaceState::no_mailbox:
    case agents::WorkspaceState::no_record:
      add_problem(checks, "workspace.open",
                  "Lanternfold is not open (there is no " + record_path + ").", open_it);
      return checks;
    case agents::WorkspaceState::unreadable_record: {
      // Only the user's own record is theirs to remove.
      struct stat status {};
      // lstat looks at a link itself rather than its target, so the owner compared is that of the
      // entry rm would remove.
      const bool users_own = ::lstat(record_file.c_str(), &status) == 0 && status.st_uid == user;
      add_problem(checks, "workspace.open",
                  "Lanternfold's open record " + record_path + " cannot be read: it is not " +
                      user_name(user) + "'s own file, or not what Lanternfold writes.",
                  users_own ? "Quit Lanternfold and open it again; if this stays, remove the "
                              "record (rm " +
                                  shell_quoted(record_file) + ")."
                            : "Quit Lanternfold and open it again; if this stays, " +
                                  std::string(kAskManager) + ": the record belongs to " +
                                  user_name(status.st_uid) + ".");
      return checks;
    }
    case agents::WorkspaceState::stale_record:
      add_problem(checks, "workspace.open",
                  "Lanternfold seems to have quit without saying so: its open record was "
                  "written " +
                      std::to_string(age) + " s ago (at most " + std::to_string(max_age.count()) +
                      " s counts as open).",
                  "Open it again.");
      return checks;
    case agents::WorkspaceState::dated_ahead:
      // The age is negative here, so -age turns -60 into "60 s ahead".
      add_problem(checks, "workspace.open",
                  "Lanternfold's open record is dated " + std::to_string(-age) +
                      " s ahead of this computer's clock: a record left behind when the clock "
                      "was set back.",
                  "Check the computer's date and time, then quit Lanternfold and open it again.");
      return checks;
    case agents::WorkspaceState::process_gone:
      add_problem(checks, "workspace.open",
                  "Lanternfold seems to have quit without saying so: its process " +
                      std::to_string(record ? record->pid : 0) + " has ended.",
                  "Open it again.");
      return checks;
  }
  // Each case above returns, so only a state without a case gets here, and it leaves the list
  // empty.
  return checks;
}

}  // namespace lanternfold::doctor
