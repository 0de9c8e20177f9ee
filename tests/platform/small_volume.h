// A real, tiny file system for tests that need a full disk: a tmpfs mounted over a temporary
// folder (root only) and unmounted again when the test ends.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace lanternfold::testing {

class SmallVolume {
 public:
  // `options` as for mount -o, for example "size=2m" or "size=2m,nr_inodes=4".
  explicit SmallVolume(const std::string& options = "size=2m") {
    mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }

  bool is_mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_.path(); }

  // Bytes an unprivileged process may still use, as the code under test reckons it.
  std::uintmax_t available() const {
    struct statvfs volume {};
    if (::statvfs(folder_.path().c_str(), &volume) != 0) return 0;
    return static_cast<std::uintmax_t>(volume.f_bavail) * volume.f_frsize;
  }

  // Takes space with a filler file until exactly `left` bytes remain (a multiple of the
  // block size); false when the volume cannot be brought there.
  bool fill_until(std::uintmax_t left) {
    const std::uintmax_t now = available();
    if (now < left) return false;
    std::ofstream filler(folder_.path() / ("filler-" + std::to_string(fillers_++)),
                         std::ios::binary);
    const std::string block(4096, 'f');
    for (std::uintmax_t written = 0; written < now - left; written += block.size()) {
      filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    filler.close();
    return available() == left;
  }

 private:
  TempDir folder_;
  bool mounted_ = false;
  int fillers_ = 0;
};

}  // namespace lanternfold::testing
