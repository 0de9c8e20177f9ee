#include <unistd.h>

#include <string>

#include "platform/backend.h"

namespace lanternfold::platform::backend {
namespace {

std::optional<std::string> read_link(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    // A result that fills the buffer may have been cut: try again with more room.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::optional<std::string> running_executable_path() {
  return read_link("/proc/self/exe");
}

std::optional<std::string> process_executable_path(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

}  // namespace lanternfold::platform::backend
