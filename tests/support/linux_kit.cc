/*
 * Mounts a tmpfs on construction, records failure in mounted_ and error_ instead of throwing, and
 * unmounts on destruction. The free space statvfs reports drives the filling.
 */
#include "tests/support/linux_kit.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>

namespace lanternfold::test {

namespace fs = std::filesystem;

SmallVolume::SmallVolume(const std::string& options) : folder_(std::in_place) {
  path_ = folder_->path();
  mount(options);
}

SmallVolume::SmallVolume(const fs::path& over, const std::string& options) : path_(over) {
  mount(options);
}

void SmallVolume::mount(const std::string& options) {
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  error_ = mounted_ ? 0 : errno;
}

SmallVolume::~SmallVolume() {
  // A plain umount fails while a file there is still open; the lazy detach then frees the path
  // before folder_ is destroyed, which happens after this body.
  if (mounted_ && ::umount(path_.c_str()) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

std::uintmax_t SmallVolume::available() const {
  struct statvfs volume {};
  if (::statvfs(path_.c_str(), &volume) != 0) return 0;
  return static_cast<std::uintmax_t>(volume.f_bavail) * volume.f_frsize;
}

bool SmallVolume::fill_until(std::uintmax_t left) {
  const std::uintmax_t now = available();
  if (now < left) return false;
  std::ofstream filler(path_ / ("filler-" + std::to_string(fillers_++)), std::ios::binary);
  const std::string block(4096, 'f');
  // Only whole blocks are written: from 2097152 free to 8192 left takes 510 of them. Any other
  // remainder overshoots and ends as false.
  for (std::uintmax_t written = 0; written < now - left; written += block.size()) {
    filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Flushes the stream's buffer, so the figure read next counts every byte.
  filler.close();
  return available() == left;
}

std::optional<long> peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace lanternfold::test
