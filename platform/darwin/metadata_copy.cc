#include <copyfile.h>
#include <sys/attr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

// One call carries the access-control list, the POSIX information (mode, owner, file flags,
// times) and the extended attributes over.
bool copy_metadata(int from_descriptor, int to_descriptor) noexcept {
  return ::fcopyfile(from_descriptor, to_descriptor, nullptr, COPYFILE_METADATA) == 0;
}

void set_birth_time(const char* path, const struct stat& from) noexcept {
  struct attrlist attributes {};
  attributes.bitmapcount = ATTR_BIT_MAP_COUNT;
  attributes.commonattr = ATTR_CMN_CRTIME;
  // Unlike getattrlist's, this buffer holds the value alone, without a length before it.
  struct timespec birth = from.st_birthtimespec;
  if (::setattrlist(path, &attributes, &birth, sizeof birth, 0) != 0) {
    // A volume that keeps no creation dates: the new file keeps its own.
  }
}

}  // namespace lanternfold::platform::backend
