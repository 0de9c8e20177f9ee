// Where the running program and what was installed with it lie, and a few process facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternfold::platform {

std::int64_t current_process_id() noexcept;
std::string executable_file_name(std::string_view base_name);
std::filesystem::path executable_path();
std::filesystem::path frontend_entry_path();
std::optional<std::filesystem::path> bundled_sample_matter_directory();

// The file at `relative` from the running program's folder (for instance
// "../share/lanternfold/x.json" once installed), or nothing when no file is there or the
// program's own path cannot be found. Never throws for a missing file.
std::optional<std::filesystem::path> file_beside_executable(const std::filesystem::path& relative);
std::string file_url(const std::filesystem::path& path);
std::string contract_platform_name();

// The executable of another running process, or nothing when it cannot be found.
std::optional<std::filesystem::path> process_executable_path(std::int64_t pid);

// The id of another running process's parent: 0 for one without a parent (the kernel's own),
// nothing when the process cannot be found.
std::optional<std::int64_t> process_parent_id(std::int64_t pid);

}  // namespace lanternfold::platform
