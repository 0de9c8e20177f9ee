/*
 * Renames through a single system call that fails rather than replace.
 */
#include <stdio.h>

#include <cerrno>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

int rename_exclusive(const char* from, const char* to) noexcept {
  // A separate existence check beforehand would race.
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  return errno;
}

}  // namespace lanternfold::platform::backend
