// A file descriptor that closes itself on every path.
#pragma once

#include <unistd.h>

#include <utility>

namespace lanternfold::platform {

// Owns one descriptor (or none, as -1) and closes it when destroyed or reset; moves hand the
// descriptor over. Never throws.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `descriptor`; a negative one (a failed open's -1) means none.
  explicit UniqueFd(int descriptor) noexcept : descriptor_(descriptor) {}
  UniqueFd(UniqueFd&& other) noexcept : descriptor_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; -1 for none.
  int get() const noexcept { return descriptor_; }
  // True while a descriptor is owned.
  explicit operator bool() const noexcept { return descriptor_ >= 0; }

  // Gives up ownership without closing; the caller closes what it returns (-1 for none).
  int release() noexcept { return std::exchange(descriptor_, -1); }

  // Closes the owned descriptor, if any, and takes `descriptor` instead. Closing errors are not
  // reported: by then nothing more can be done about them.
  void reset(int descriptor = -1) noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;
};

}  // namespace lanternfold::platform
