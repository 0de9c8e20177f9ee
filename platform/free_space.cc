#include "platform/free_space.h"

#include <sys/statvfs.h>

namespace lanternfold::platform {

bool has_space_for(const std::filesystem::path& on_volume, std::uintmax_t required) {
  struct statvfs volume {};
  if (::statvfs(on_volume.c_str(), &volume) != 0) return true;
  // Blocks available to unprivileged processes: root's reserve is no room for the user's data.
  const std::uintmax_t available =
      static_cast<std::uintmax_t>(volume.f_bavail) * static_cast<std::uintmax_t>(volume.f_frsize);
  return available >= required;
}

}  // namespace lanternfold::platform
