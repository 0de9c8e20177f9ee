#include "platform/user_folders.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/errors.h"

namespace lanternfold::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  // Paths here are UTF-8 byte strings, so the bytes pass through untouched.
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.string();
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_directory() {
  std::optional<std::string> home = environment_variable("HOME");
  if (!home) return std::nullopt;
  return path_from_utf8(*home);
}

bool is_inside_app_container(const std::filesystem::path& home) {
  // "Library", "Containers" and a container's name, anywhere on the way.
  int matched = 0;
  for (const std::filesystem::path& part : home) {
    const std::string name = part.string();
    if (matched == 2 && !name.empty() && name != "/" && name != "." && name != "..") return true;
    if (name == "Library") {
      matched = 1;
    } else if (matched == 1 && name == "Containers") {
      matched = 2;
    } else {
      matched = 0;
    }
  }
  return false;
}

std::filesystem::path default_workspace_directory() {
  if (std::optional<std::filesystem::path> home = home_directory()) {
    return *home / "Documents" / "Lanternfold";
  }
  return std::filesystem::current_path() / "Lanternfold";
}

std::filesystem::path application_data_directory() {
  std::optional<std::filesystem::path> home = home_directory();
  // A relative HOME would name a different folder from every current directory.
  if (!home || !home->is_absolute()) throw HomeUnusable();
  return *home / "Library" / "Application Support" / "Lanternfold";
}

}  // namespace lanternfold::platform
