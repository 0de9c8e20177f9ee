#include <sys/stat.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

// The flags come with the status here, so the file need not be opened again.
bool has_write_protection_flags(const char* /*path*/, const struct stat& status) noexcept {
  return (status.st_flags & (UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND)) != 0;
}

}  // namespace lanternfold::platform::backend
