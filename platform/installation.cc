/*
 * Finds the running program through the backend and works out from its folder where the installed
 * files lie. The front end and sample lookups build on executable_path and so throw when the
 * backend has no answer, whereas file_beside_executable asks the backend itself and returns
 * nothing. Nothing is cached, so every lookup asks again.
 */
#include "platform/installation.h"

#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "platform/backend.h"
#include "platform/user_folders.h"

namespace lanternfold::platform {
namespace {

// Bytes from 0x80 up match no case, so each byte of a multi-byte UTF-8 character gets encoded.
bool is_url_safe(unsigned char byte) {
  if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
    return true;
  switch (byte) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '/':
    case ':':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::int64_t current_process_id() noexcept {
  return ::getpid();
}

std::string executable_file_name(std::string_view base_name) {
  return std::string(base_name);
}

std::filesystem::path executable_path() {
  std::optional<std::string> path = backend::running_executable_path();
  if (!path) throw std::runtime_error("Unable to resolve executable path");
  // With links resolved, a program started through a link still finds the files beside its real
  // location.
  return std::filesystem::weakly_canonical(path_from_utf8(*path));
}

std::filesystem::path frontend_entry_path() {
  const std::filesystem::path executable_folder = executable_path().parent_path();
  // For /A/Contents/MacOS/app this gives /A/Contents/Resources/frontend-dist/index.html.
  const std::filesystem::path bundled =
      executable_folder.parent_path() / "Resources" / "frontend-dist" / "index.html";
  if (std::filesystem::exists(std::filesystem::status(bundled))) return bundled;
  return executable_folder / "frontend-dist" / "index.html";
}

std::optional<std::filesystem::path> bundled_sample_matter_directory() {
  const std::filesystem::path executable_folder = executable_path().parent_path();
  const std::filesystem::path candidates[] = {
      executable_folder.parent_path() / "Resources" / "sample-matter",
      executable_folder / "sample-matter",
  };
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code error;
    // The error_code overload lets a missing candidate be skipped instead of throwing; one without
    // a visible folder also falls through to the next.
    if (!std::filesystem::is_directory(candidate, error)) continue;
    // The iteration order is unspecified, so with several visible folders which one is returned is
    // not fixed.
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(candidate)) {
      if (entry.path().filename().string().starts_with(".")) continue;
      if (std::filesystem::is_directory(entry.path(), error)) return entry.path();
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> file_beside_executable(const std::filesystem::path& relative) {
  std::optional<std::string> executable = backend::running_executable_path();
  if (!executable) return std::nullopt;
  std::error_code error;
  const std::filesystem::path candidate = std::filesystem::weakly_canonical(
      path_from_utf8(*executable).parent_path() / relative, error);
  // weakly_canonical accepts a path whose tail does not exist, so the file itself must still be
  // checked for.
  if (error || !std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
  return candidate;
}

std::string file_url(const std::filesystem::path& path) {
  const std::filesystem::path absolute =
      path.is_absolute() ? path : std::filesystem::current_path() / path;
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path_to_utf8(absolute)) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into kHexDigits. As unsigned it splits into 12 and 3, written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (is_url_safe(byte)) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHexDigits[byte >> 4]);
      url.push_back(kHexDigits[byte & 0x0f]);
    }
  }
  return url;
}

// The platform name that the workspace application's contract was written for.
std::string contract_platform_name() {
  return "darwin";
}

std::optional<std::filesystem::path> process_executable_path(std::int64_t pid) {
  std::optional<std::string> path = backend::process_executable_path(pid);
  if (!path) return std::nullopt;
  // Links are not resolved here as executable_path does, so the two results may differ for the
  // same program.
  return path_from_utf8(*path);
}

std::optional<std::int64_t> process_parent_id(std::int64_t pid) {
  return backend::process_parent_id(pid);
}

}  // namespace lanternfold::platform
