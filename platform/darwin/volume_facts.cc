#include <sys/attr.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// What getattrlist(2) returns for ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES: the length, then the
// capabilities and which of their bits the volume vouches for.
struct CapabilityReply {
  std::uint32_t length;
  vol_capabilities_attr_t capabilities;
} __attribute__((aligned(4), packed));

// statfs's type names and the names people know them by.
struct KnownFormat {
  std::string_view type;
  const char* name;
};

constexpr KnownFormat kFormats[] = {
    {"apfs", "APFS"}, {"hfs", "HFS+"}, {"msdos", "FAT"}, {"exfat", "exFAT"},
    {"smbfs", "SMB"}, {"nfs", "NFS"},  {"afpfs", "AFP"}, {"webdav", "WebDAV"},
};

// True when the volume vouches for the bit and has it; a bit it does not vouch for is taken
// as present, so that only a volume's own word refuses it.
bool has(const vol_capabilities_attr_t& capabilities, int index, std::uint32_t bit) {
  if ((capabilities.valid[index] & bit) == 0) return true;
  return (capabilities.capabilities[index] & bit) != 0;
}

}  // namespace

VolumeFacts volume_facts(int descriptor) noexcept {
  VolumeFacts facts;
  struct statfs volume {};
  if (::fstatfs(descriptor, &volume) != 0) return facts;
  const std::string_view type(volume.f_fstypename,
                              ::strnlen(volume.f_fstypename, sizeof volume.f_fstypename));
  facts.known = true;
  facts.format = std::string(type);
  for (const KnownFormat& known : kFormats) {
    if (known.type == type) facts.format = known.name;
  }
  // Mounted with ownership ignored (Finder's "Ignore ownership on this volume", common on
  // external disks): every file shows as the viewer's, so the modes keep nobody out.
  if ((volume.f_flags & MNT_IGNORE_OWNERSHIP) != 0) facts.keeps_permissions = false;
  // Volume attributes are asked of the volume's mount point, as getattrlist(2) describes them.
  attrlist request{};
  request.bitmapcount = ATTR_BIT_MAP_COUNT;
  request.volattr = ATTR_VOL_INFO | ATTR_VOL_CAPABILITIES;
  CapabilityReply reply{};
  if (::getattrlist(volume.f_mntonname, &request, &reply, sizeof reply, 0) != 0 ||
      reply.length < sizeof reply) {
    return facts;
  }
  const vol_capabilities_attr_t& capabilities = reply.capabilities;
  // A lack, not a capability: only a bit the volume vouches for and sets counts.
  if ((capabilities.valid[VOL_CAPABILITIES_FORMAT] &
       capabilities.capabilities[VOL_CAPABILITIES_FORMAT] & VOL_CAP_FMT_NO_PERMISSIONS) != 0) {
    facts.keeps_permissions = false;
  }
  facts.has_file_locks = has(capabilities, VOL_CAPABILITIES_INTERFACES, VOL_CAP_INT_FLOCK);
  facts.has_exclusive_rename =
      has(capabilities, VOL_CAPABILITIES_INTERFACES, VOL_CAP_INT_RENAME_EXCL);
  return facts;
}

}  // namespace lanternfold::platform::backend
