#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// The POSIX ACL as the kernel keeps it in "system.posix_acl_access": a version, then entries
// of a tag, permission bits and an id (linux/posix_acl_xattr.h, all little-endian).
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kNamedUser = 0x02;
constexpr std::uint16_t kNamedGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kWrite = 0x02;

struct Entry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};

std::string permission_text(std::uint16_t permissions) {
  std::string text = "---";
  if ((permissions & 0x04) != 0) text[0] = 'r';
  if ((permissions & 0x02) != 0) text[1] = 'w';
  if ((permissions & 0x01) != 0) text[2] = 'x';
  return text;
}

}  // namespace

// Ids as `getfacl -n` writes them: the bridge links statically, where looking a name up would
// load the system's name services at run time. Only the access ACL is read: the default ACL is what
// is made inside inherits, no grant on the folder itself. A named entry's write counts only where
// the mask lets it through, as it then shows in the mode's group bits too.
std::optional<std::string> acl_grant_to_others(int descriptor, uid_t owner) {
  std::uint8_t buffer[4 + 8 * 64];
  const ssize_t size = ::fgetxattr(descriptor, "system.posix_acl_access", buffer, sizeof buffer);
  if (size < 4) return std::nullopt;  // none, or more entries than anyone writes by hand
  std::uint32_t version = 0;
  std::memcpy(&version, buffer, sizeof version);
  if (version != kAclVersion) return std::nullopt;
  std::vector<Entry> entries;
  std::uint16_t mask = 0x07;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    Entry entry{};
    std::memcpy(&entry.tag, buffer + at, 2);
    std::memcpy(&entry.permissions, buffer + at + 2, 2);
    std::memcpy(&entry.id, buffer + at + 4, 4);
    if (entry.tag == kMask) mask = entry.permissions;
    entries.push_back(entry);
  }
  for (const Entry& entry : entries) {
    if (entry.tag != kNamedUser && entry.tag != kNamedGroup) continue;
    if ((entry.permissions & mask & kWrite) == 0) continue;
    if (entry.tag == kNamedUser && entry.id == owner) continue;
    return std::string(entry.tag == kNamedUser ? "user:" : "group:") + std::to_string(entry.id) +
           ":" + permission_text(entry.permissions);
  }
  return std::nullopt;
}

// On Linux the mask follows the mode's group bits, so chmod go-w takes the grant away too.
std::string acl_entry_removal(const std::string& /*entry*/, const std::string& /*quoted_path*/) {
  return "";
}

// A granted write is taken away with the mode's group bits, which set the mask: the mode's
// repair is the ACL's too.
bool remove_acl_grants(int /*descriptor*/, uid_t /*owner*/) noexcept {
  return true;
}

}  // namespace lanternfold::platform::backend
