/*
 * Turns a statvfs answer, by path or descriptor, into a byte count, or nothing on failure.
 */
#include <sys/statvfs.h>

#include <cstdint>
#include <limits>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// Blocks available to unprivileged processes: root's reserve is no room for the user's data.
std::uintmax_t bytes_of(const struct statvfs& volume) {
  std::uintmax_t bytes = 0;
  // f_bavail counts units of f_frsize, not f_bsize: 1000 blocks of 4096 give 4096000 bytes.
  if (__builtin_mul_overflow(static_cast<std::uintmax_t>(volume.f_bavail),
                             static_cast<std::uintmax_t>(volume.f_frsize), &bytes)) {
    // A product too large for the type becomes its maximum, since a wrapped one could look like a
    // full disk.
    return std::numeric_limits<std::uintmax_t>::max();
  }
  return bytes;
}

}  // namespace

std::optional<std::uintmax_t> available_bytes(int descriptor) noexcept {
  struct statvfs volume {};
  if (::fstatvfs(descriptor, &volume) != 0) return std::nullopt;
  return bytes_of(volume);
}

std::optional<std::uintmax_t> available_bytes(const char* path) noexcept {
  struct statvfs volume {};
  if (::statvfs(path, &volume) != 0) return std::nullopt;
  return bytes_of(volume);
}

}  // namespace lanternfold::platform::backend
