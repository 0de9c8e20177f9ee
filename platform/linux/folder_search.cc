/*
 * Supplies O_PATH, Linux's flag for descriptors that cannot read contents.
 */
#include <fcntl.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

int search_only_flag() noexcept {
  return O_PATH;
}

}  // namespace lanternfold::platform::backend
