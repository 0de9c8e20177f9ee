// Whom the doctor's process tests check for: as root (as CI runs), an ordinary user made for
// the test, since the doctor never checks as root; otherwise the user running the tests.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/kit.h"

namespace lanternfold::test {

class DoctorUser {
 public:
  DoctorUser() {
    if (is_root()) user_ = std::make_unique<OrdinaryUser>();
  }

  // False as root when no user could be made; why_not() then says why.
  bool usable() const { return !user_ || user_->made(); }
  std::string why_not() const { return user_ ? user_->problem() : ""; }

  uid_t uid() const { return user_ ? user_->uid() : ::geteuid(); }
  std::string name() const {
    if (user_) return user_->name();
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
  }

  // Makes `path` and what is in it the user's (as root; otherwise it is already).
  void give(const std::filesystem::path& path) const {
    if (user_) {
      EXPECT_TRUE(give_to(*user_, path)) << path;
    }
  }

  // The doctor with `args`, and --user NAME as root.
  ChildProcess doctor(std::vector<std::string> args, const Environment& environment) const {
    if (user_) {
      args.push_back("--user");
      args.push_back(user_->name());
    }
    return ChildProcess(LANTERNFOLD_DOCTOR_BINARY, args, environment);
  }

  // `program` run as the user.
  ChildProcess start(const std::string& program, const std::vector<std::string>& args,
                     const Environment& environment) const {
    if (user_) return start_as(*user_, program, args, environment);
    return ChildProcess(program, args, environment);
  }

 private:
  std::unique_ptr<OrdinaryUser> user_;
};

}  // namespace lanternfold::test
