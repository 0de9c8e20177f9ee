#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

bool has_write_protection_flags(const char* path, const struct stat& status) noexcept {
  // The flags ioctl means something else to a device driver, so ask files and folders only.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return false;
  UniqueFd descriptor(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!descriptor) return false;
  int flags = 0;
  if (::ioctl(descriptor.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace lanternfold::platform::backend
