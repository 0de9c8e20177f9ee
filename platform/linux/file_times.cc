/*
 * Takes the modification time from Linux's st_mtim field, nanoseconds included.
 */
#include <sys/stat.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

struct timespec modification_time(const struct stat& status) noexcept {
  return status.st_mtim;
}

}  // namespace lanternfold::platform::backend
