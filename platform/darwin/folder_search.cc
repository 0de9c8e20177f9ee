#include <fcntl.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

// Older SDKs have no search-only open; a traverse-only folder then cannot be opened.
int search_only_flag() noexcept {
#ifdef O_SEARCH
  return O_SEARCH;
#else
  return 0;
#endif
}

}  // namespace lanternfold::platform::backend
