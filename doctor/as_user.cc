/*
 * Settles which account the checks run for, then drops root to it in a separate step. choose_user
 * only looks up and compares ids; become_user changes the process, and checks_for calls it only
 * when as_root was set, before anything is read or started. Both return nothing on success and a
 * message on failure.
 */
#include "doctor/as_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "doctor/wording.h"

namespace lanternfold::doctor {
namespace {

// Longer than any name the user database takes; a longer --user is refused unread.
constexpr std::size_t kLongestUserName = 256;

// Copies the strings out, because a later user database lookup may overwrite the record behind
// `found`.
UserEntry entry_of(const passwd& found) {
  return UserEntry{found.pw_name, found.pw_uid, found.pw_gid,
                   found.pw_dir != nullptr ? found.pw_dir : "",
                   found.pw_shell != nullptr ? found.pw_shell : ""};
}

// Reads errno, so call it straight after the failing call.
std::string failed(const char* step) {
  return std::string(step) + " failed (" + std::strerror(errno) + ")";
}

}  // namespace

std::optional<std::string> choose_user(const std::optional<std::string>& named, uid_t real,
                                       uid_t effective, UserEntry& chosen, bool& as_root) {
  // Either id counts: real 501 with effective 0 is still root.
  as_root = real == 0 || effective == 0;
  if (!named) {
    if (as_root) {
      return "Run as root, the doctor checks for one user: run it as the user whose AI app it "
             "is, or name that user with --user NAME.";
    }
    const passwd* found = ::getpwuid(effective);
    chosen = found != nullptr
                 ? entry_of(*found)
                 : UserEntry{"uid " + std::to_string(effective), effective, ::getegid(), "", ""};
    return std::nullopt;
  }
  // An embedded NUL would end c_str() early and look up a shorter name.
  const passwd* found = named->size() <= kLongestUserName && named->find('\0') == std::string::npos
                            ? ::getpwnam(named->c_str())
                            : nullptr;
  if (found == nullptr) return "--user: there is no user " + quoted(*named) + " on this computer.";
  chosen = entry_of(*found);
  // Compares the uid, so another account name with uid 0 is refused too.
  if (chosen.uid == 0) {
    return "--user names root: the doctor checks as the user whose AI app it is, never as root.";
  }
  if (!as_root && chosen.uid != effective) {
    return "--user names " + quoted(chosen.name) +
           ", but without root the doctor checks only as the user running it (" +
           user_name(effective) + "): run it as " + chosen.name + ", or as root with --user " +
           chosen.name + ".";
  }
  return std::nullopt;
}

std::optional<std::string> become_user(const UserEntry& user) {
  // Groups come first, since setuid gives up the privilege they need.
  if (::initgroups(user.name.c_str(), user.gid) != 0) return failed("setting its groups");
  if (::setgid(user.gid) != 0) return failed("setting its group id");
  if (::setuid(user.uid) != 0) return failed("setting its user id");
  if (::getuid() != user.uid || ::geteuid() != user.uid || ::getgid() != user.gid ||
      ::getegid() != user.gid) {
    return std::string("its ids are not that user's after the change");
  }
  // Both calls must fail; a success means root is back, and the caller must stop.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return std::string("it could become root again");
  return std::nullopt;
}

}  // namespace lanternfold::doctor
