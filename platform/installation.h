// Where the running program and what was installed with it lie, and a few process facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lanternfold::platform {

// This process's id.
std::int64_t current_process_id() noexcept;

// The program file name for `base_name`: the name itself (these systems add no suffix).
std::string executable_file_name(std::string_view base_name);

// The running program's own path, links resolved as far as they exist. Throws
// std::runtime_error when the system cannot tell it.
std::filesystem::path executable_path();

// The front end's index.html: in the bundle's Resources/frontend-dist when that exists, else
// in frontend-dist beside the program (which need not exist). Throws as executable_path.
std::filesystem::path frontend_entry_path();

// The first visible folder inside the bundled sample-matter folder (Resources/ first, then
// beside the program), or nothing when there is none. Throws as executable_path, and
// std::filesystem::filesystem_error when a sample folder cannot be listed.
std::optional<std::filesystem::path> bundled_sample_matter_directory();

// The file at `relative` from the running program's folder (for instance
// "../share/lanternfold/x.json" once installed), or nothing when no file is there or the
// program's own path cannot be found. Never throws for a missing file.
std::optional<std::filesystem::path> file_beside_executable(const std::filesystem::path& relative);
// A file:// URL for `path` (made absolute from the current folder), every byte but letters,
// digits and -._~/: percent-encoded. Throws when a relative path meets a current folder that
// is gone.
std::string file_url(const std::filesystem::path& path);

// The platform name the workspace application's contract was written for: always "darwin".
std::string contract_platform_name();

// The executable of another running process, or nothing when it cannot be found.
std::optional<std::filesystem::path> process_executable_path(std::int64_t pid);

// The id of another running process's parent: 0 for one without a parent (the kernel's own),
// nothing when the process cannot be found.
std::optional<std::int64_t> process_parent_id(std::int64_t pid);

}  // namespace lanternfold::platform
