#include <sys/mount.h>
#include <sys/param.h>

#include <cstdint>
#include <limits>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// statfs, not statvfs: statvfs counts blocks in 32 bits here and wraps on a large volume.
// Blocks available to unprivileged processes, in the file system's block size.
std::uintmax_t bytes_of(const struct statfs& volume) {
  std::uintmax_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uintmax_t>(volume.f_bavail),
                             static_cast<std::uintmax_t>(volume.f_bsize), &bytes)) {
    return std::numeric_limits<std::uintmax_t>::max();
  }
  return bytes;
}

}  // namespace

std::optional<std::uintmax_t> available_bytes(int descriptor) noexcept {
  struct statfs volume {};
  if (::fstatfs(descriptor, &volume) != 0) return std::nullopt;
  return bytes_of(volume);
}

std::optional<std::uintmax_t> available_bytes(const char* path) noexcept {
  struct statfs volume {};
  if (::statfs(path, &volume) != 0) return std::nullopt;
  return bytes_of(volume);
}

}  // namespace lanternfold::platform::backend
