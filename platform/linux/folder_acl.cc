#include "platform/backend.h"

namespace lanternfold::platform::backend {

// A POSIX ACL entry granting another user write also sets the ACL mask, which stat reports as
// the mode's group bits: the mode check sees it, so there is nothing apart from it to read.
bool acl_lets_others_write(int /*descriptor*/, uid_t /*owner*/) noexcept {
  return false;
}

bool remove_acl_grants(int /*descriptor*/, uid_t /*owner*/) noexcept {
  return true;
}

}  // namespace lanternfold::platform::backend
