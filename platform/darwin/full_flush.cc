#include <fcntl.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

// On macOS fsync only hands the data to the drive; F_FULLFSYNC asks the drive to write its
// cache out as well.
bool full_flush(int descriptor) noexcept {
  return ::fcntl(descriptor, F_FULLFSYNC) == 0;
}

}  // namespace lanternfold::platform::backend
