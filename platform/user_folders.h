// Where the user's folders are, and the environment they are found from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternfold::platform {

// A path from UTF-8 text and back; the bytes pass through untouched either way (paths here are
// byte strings), so text that is not valid UTF-8 survives the round trip.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The value, or nothing when the variable is unset or empty.
std::optional<std::string> environment_variable(const std::string& name);

// HOME as a path; nothing when HOME is unset or empty (no other source is asked).
std::optional<std::filesystem::path> home_directory();

// True when `home` is an app's sandbox container or lies inside one (…/Library/Containers/<app>),
// the home a sandboxed app gives the programs it starts.
bool is_inside_app_container(const std::filesystem::path& home);

// home/Documents/Lanternfold, or the current directory/Lanternfold without a home.
std::filesystem::path default_workspace_directory();

// home/Library/Application Support/Lanternfold; throws HomeUnusable when HOME is unset, empty
// or not an absolute path.
std::filesystem::path application_data_directory();

}  // namespace lanternfold::platform
