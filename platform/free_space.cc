#include "platform/free_space.h"

#include <sys/statvfs.h>

namespace lanternfold::platform {

namespace {

// Blocks available to unprivileged processes: root's reserve is no room for the user's data.
bool holds(const struct statvfs& volume, std::uintmax_t required) {
  const std::uintmax_t available =
      static_cast<std::uintmax_t>(volume.f_bavail) * static_cast<std::uintmax_t>(volume.f_frsize);
  return available >= required;
}

}  // namespace

bool has_space_for(const std::filesystem::path& on_volume, std::uintmax_t required) {
  struct statvfs volume {};
  if (::statvfs(on_volume.c_str(), &volume) != 0) return true;
  return holds(volume, required);
}

bool has_space_for(int descriptor_on_volume, std::uintmax_t required) {
  struct statvfs volume {};
  if (::fstatvfs(descriptor_on_volume, &volume) != 0) return true;
  return holds(volume, required);
}

}  // namespace lanternfold::platform
