#include <unistd.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

// On Linux fsync already asks the drive to write its cache out.
bool full_flush(int descriptor) noexcept {
  return ::fsync(descriptor) == 0;
}

}  // namespace lanternfold::platform::backend
