// Whom the doctor checks as. Run as root it checks for the user named by --user, and becomes
// that user wholly before it reads or starts anything; it never judges or runs as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace lanternfold::doctor {

// One user as the user database has them.
struct UserEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
};

// The user the checks are for, given --user (`named`) and the ids the doctor runs with; in
// `as_root`, whether root must be given up for them. Nothing when `chosen` is filled; otherwise
// the usage error to print.
std::optional<std::string> choose_user(const std::optional<std::string>& named, uid_t real,
                                       uid_t effective, UserEntry& chosen, bool& as_root);

// Becomes `user` wholly: supplementary groups, then group id, then user id, each checked, and
// then makes sure root cannot be regained. Nothing when done; otherwise what failed, in words.
std::optional<std::string> become_user(const UserEntry& user);

}  // namespace lanternfold::doctor
