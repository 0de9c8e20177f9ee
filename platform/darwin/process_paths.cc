#include <libproc.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace lanternfold::platform::backend {
namespace {

// The text a call left in a zero-filled buffer, up to its first zero byte.
std::string text_before_zero(const char* begin, const char* end) {
  return std::string(begin, std::find(begin, end, '\0'));
}

}  // namespace

std::optional<std::string> running_executable_path() {
  std::uint32_t size = 0;
  // With no room at all the call fails by design and only reports the size it needs.
  if (::_NSGetExecutablePath(nullptr, &size) == 0 || size == 0) return std::nullopt;
  std::vector<char> buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  std::string path = text_before_zero(buffer.data(), buffer.data() + buffer.size());
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> process_executable_path(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  std::array<char, PROC_PIDPATHINFO_MAXSIZE> buffer{};
  const int length = ::proc_pidpath(static_cast<pid_t>(pid), buffer.data(),
                                    static_cast<std::uint32_t>(buffer.size()));
  if (length <= 0) return std::nullopt;
  return text_before_zero(buffer.data(), buffer.data() + buffer.size());
}

std::optional<std::int64_t> process_parent_id(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  proc_bsdinfo info{};
  if (::proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) ==
      static_cast<int>(sizeof info)) {
    return static_cast<std::int64_t>(info.pbi_ppid);
  }
  // The full record is refused for another user's process (a root-owned login between a
  // terminal and its shell); the short one is not, and also carries the parent.
  proc_bsdshortinfo short_info{};
  if (::proc_pidinfo(static_cast<pid_t>(pid), PROC_PIDT_SHORTBSDINFO, 0, &short_info,
                     sizeof short_info) == static_cast<int>(sizeof short_info)) {
    return static_cast<std::int64_t>(short_info.pbsi_ppid);
  }
  return std::nullopt;
}

}  // namespace lanternfold::platform::backend
