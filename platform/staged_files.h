// Durable, atomic replacement of files through staged siblings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/directory_handle.h"
#include "platform/errors.h"

namespace lanternfold::platform {

// How commit_staged_file moves the staged file into place. Any non-zero value is create_new.
enum class StagedCommitMode : std::int32_t { replace = 0, create_new = 1 };

// A fresh hidden sibling name ".<name>.lm-tmp-<16 hex digits>"; the file is not created.
// Throws DiskFull when the volume lacks the destination's size plus 1 MiB. A destination
// without a folder part is in the current folder, and so is its staged sibling.
std::filesystem::path staged_sibling_path(const std::filesystem::path& destination);

// Writes `bytes` into `staged` (created or truncated) and flushes it to the drive.
void write_file_durably(const std::filesystem::path& staged, std::string_view bytes);

// Moves the staged file over the destination, then flushes the destination's folder.
void commit_staged_file(const std::filesystem::path& staged,
                        const std::filesystem::path& destination, StagedCommitMode mode,
                        bool is_document);

// Removes the staged file and its ".part" leftovers; never reports anything.
void discard_staged_file(const std::filesystem::path& staged) noexcept;

// Copies the old document's metadata to its replacement; never reports anything.
void carry_document_metadata(const std::filesystem::path& from,
                             const std::filesystem::path& to) noexcept;

// The sentence telling the user that `file_name` is read-only or locked and was not changed.
std::string document_write_protected_message(std::string_view file_name);

// --- The same steps inside one open folder, for records that must never be reached by path.

// The staged name (without a folder) for `name` in `folder`, after the free-space check on the
// folder's volume. Throws DiskFull.
std::string staged_sibling_name(const DirectoryHandle& folder, const std::string& name);

// Writes `bytes` through `staged_descriptor` (the staged file `staged` in `folder`, as its
// exclusive create left it) and flushes it to the drive; the file is never opened again. Throws
// DiskFull (the staged file then removed) or "A staged file could not be written completely.".
void write_file_durably(const DirectoryHandle& folder, const std::string& staged,
                        int staged_descriptor, std::string_view bytes);

// Moves `staged` over `name` in the same folder, then flushes the folder. Throws DiskFull or
// "The file could not be committed atomically: " and the system's reason.
void commit_staged_file(const DirectoryHandle& folder, const std::string& staged,
                        const std::string& name);

// Removes `staged` and its ".part" leftovers from `folder`; never reports anything.
void discard_staged_file(const DirectoryHandle& folder, const std::string& staged) noexcept;

}  // namespace lanternfold::platform
