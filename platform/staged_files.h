// Durable, atomic replacement of files through staged siblings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lanternfold::platform {

// How commit_staged_file moves the staged file into place. Any non-zero value is create_new.
enum class StagedCommitMode : std::int32_t { replace = 0, create_new = 1 };

class DiskFull : public std::runtime_error {
 public:
  DiskFull();
  ~DiskFull() override;
};

class DocumentWriteConflict : public std::runtime_error {
 public:
  DocumentWriteConflict(const std::string& message, std::int32_t reason);
  ~DocumentWriteConflict() override;

  std::int32_t reason;  // 2: the document is marked read-only or locked
};

// A fresh hidden sibling name ".<name>.lm-tmp-<16 hex digits>"; the file is not created.
// Throws DiskFull when the volume lacks the destination's size plus 1 MiB.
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

std::string document_write_protected_message(std::string_view file_name);

}  // namespace lanternfold::platform
