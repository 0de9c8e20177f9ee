#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/backend.h"
#include "platform/unique_fd.h"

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

// A /proc file whole; these are generated text of a few hundred bytes, so a small cap is plenty.
std::optional<std::string> read_proc_file(const std::string& name) {
  UniqueFd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  constexpr std::size_t kMostBytes = 64 * 1024;
  std::string text;
  char chunk[4096];
  while (text.size() < kMostBytes) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> running_executable_path() {
  return read_link("/proc/self/exe");
}

std::optional<std::string> process_executable_path(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::int64_t> process_parent_id(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (command) state ppid ...": the command is the process's own choice and may hold
  // spaces and parentheses, so only what follows its last ')' can be trusted.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  std::int64_t parent = -1;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (error != std::errc() || end == rest.data() || parent < 0) return std::nullopt;
  if (end != rest.data() + rest.size() && *end != ' ') return std::nullopt;
  return parent;
}

}  // namespace lanternfold::platform::backend
