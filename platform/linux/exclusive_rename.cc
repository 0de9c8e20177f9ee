/*
 * Renames in one atomic step, giving 0 or the errno, EEXIST when the new name is taken.
 */
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

int rename_exclusive(const char* from, const char* to) noexcept {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace lanternfold::platform::backend
