#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/backend.h"

namespace lanternfold::platform::backend {
namespace {

// The names of the file's extended attributes, NUL-separated; empty where the file system
// has none. False when they could not be listed.
bool list_attributes(int descriptor, std::vector<char>& names) {
  for (;;) {
    const ssize_t size = ::flistxattr(descriptor, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t listed = ::flistxattr(descriptor, names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      return true;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew in between; ask again
  }
}

bool copy_attribute(int from, int to, const char* name) {
  std::vector<char> value;
  for (;;) {
    const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t read = ::fgetxattr(from, name, value.data(), value.size());
    if (read >= 0) {
      value.resize(static_cast<std::size_t>(read));
      break;
    }
    if (errno != ERANGE) return false;
  }
  return ::fsetxattr(to, name, value.data(), value.size(), 0) == 0;
}

}  // namespace

// Extended attributes carry POSIX access-control lists on Linux, so copying them copies the
// lists too. The owner is kept where the process may set it; elsewhere that is no failure.
bool copy_metadata(int from_descriptor, int to_descriptor) noexcept {
  try {
    struct stat status {};
    if (::fstat(from_descriptor, &status) != 0) return false;
    if (::fchown(to_descriptor, status.st_uid, status.st_gid) != 0) {
      // Not the owner's to give away: the new file keeps the writer's owner.
    }
    bool copied = ::fchmod(to_descriptor, status.st_mode & 07777) == 0;
    std::vector<char> names;
    if (!list_attributes(from_descriptor, names)) return false;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
      if (!copy_attribute(from_descriptor, to_descriptor, names.data() + at)) copied = false;
    }
    return copied;
  } catch (...) {
    return false;
  }
}

// Linux offers no way to set a file's birth time.
void set_birth_time(const char*, const struct stat&) noexcept {}

}  // namespace lanternfold::platform::backend
