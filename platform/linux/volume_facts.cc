#include <sys/file.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// The statfs magic numbers of the file systems a home may sit on (linux/magic.h and the
// drivers' own), with the names people know them by.
struct KnownFormat {
  std::uint32_t magic;
  const char* name;
  bool keeps_permissions;
};

constexpr KnownFormat kFormats[] = {
    {0xEF53, "ext4", true},       {0x9123683E, "Btrfs", true},   {0x58465342, "XFS", true},
    {0x01021994, "tmpfs", true},  {0x794C7630, "overlay", true}, {0x2FC12FC1, "ZFS", true},
    {0x6969, "NFS", true},        {0xFF534D42, "SMB", true},     {0xFE534D42, "SMB", true},
    {0x517B, "SMB", true},        {0x65735546, "FUSE", true},    {0x4D44, "FAT", false},
    {0x2011BAB0, "exFAT", false}, {0x5346544E, "NTFS", true},
};

// flock on a file system without it fails with one of these (NFS without lockd: ENOLCK).
bool lacks_file_locks(int error) {
  return error == EOPNOTSUPP || error == ENOLCK || error == EINVAL || error == ENOSYS;
}

}  // namespace

VolumeFacts volume_facts(int descriptor) noexcept {
  VolumeFacts facts;
  struct statfs volume {};
  if (::fstatfs(descriptor, &volume) != 0) return facts;
  facts.known = true;
  const auto magic = static_cast<std::uint32_t>(volume.f_type);
  facts.format = "unknown";
  for (const KnownFormat& known : kFormats) {
    if (known.magic == magic) {
      facts.format = known.name;
      facts.keeps_permissions = known.keeps_permissions;
    }
  }
  if (facts.format == "unknown") {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", magic);
    facts.format = hex;
  }
  // Linux has no capability to ask, so the lock is tried: shared, without waiting, released
  // at once. Held elsewhere (EWOULDBLOCK) still means the volume has locks.
  if (::flock(descriptor, LOCK_SH | LOCK_NB) == 0) {
    ::flock(descriptor, LOCK_UN);
  } else if (lacks_file_locks(errno)) {
    facts.has_file_locks = false;
  }
  return facts;
}

}  // namespace lanternfold::platform::backend
