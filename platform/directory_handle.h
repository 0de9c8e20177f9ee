// Folders opened once and then used only through their descriptors, so that nothing swapped in
// on the path between two steps (a link, another user's folder) is followed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternfold::platform {

// A folder that was found but may not be used; the message names it and says why.
class FolderRefused : public std::runtime_error {
 public:
  explicit FolderRefused(const std::string& message);
  ~FolderRefused() override;
};

// An open folder, checked after it was opened. Move-only; closes itself.
struct DirectoryHandle {
  UniqueFd descriptor;
  std::filesystem::path path;  // for messages only; never opened again

  // The folder's descriptor, still owned by the handle.
  int fd() const noexcept { return descriptor.get(); }
};

// Opens the folder at `path` (links on the way followed) as a folder on the way to private
// ones: owned by the user the process runs as or by root, and not writable by group or others
// unless sticky. Nothing when it does not exist; throws FolderRefused when it is not trusted.
std::optional<DirectoryHandle> open_trusted_folder(const std::filesystem::path& path);

// The same for `name` in `parent`. A missing one is created, 0700 set explicitly, when
// `create`; otherwise nothing. Creation throws DiskFull or a runtime error in words.
std::optional<DirectoryHandle> open_trusted_folder_at(const DirectoryHandle& parent,
                                                      const std::string& name, bool create);

// `name` in `parent` as a private folder: never through a link, owned by the user the process
// runs as, its mode made 0700 through its descriptor when it was anything else. A missing one
// is created 0700 when `create`; otherwise nothing. Throws FolderRefused for a link, something
// that is not a folder, or another owner's folder; creation throws as above.
std::optional<DirectoryHandle> open_private_folder_at(const DirectoryHandle& parent,
                                                      const std::string& name, bool create);

// Creates `name` in `folder` exclusively (never through a link), mode 0600 set explicitly,
// open for writing. Empty on failure, with errno telling why.
UniqueFd create_private_file_at(const DirectoryHandle& folder, const std::string& name);

// Opens `name` in `folder` read-only, non-blocking and never through a link (a link gives
// ELOOP). Empty on failure, with errno telling why.
UniqueFd open_entry_at(const DirectoryHandle& folder, const std::string& name);

// True for a regular file owned by the user the process runs as.
bool is_own_regular_file(const struct stat& status) noexcept;

// The entry's own status (a link is not followed), or nothing.
std::optional<struct stat> status_at(const DirectoryHandle& folder, const std::string& name);

// Removes the entry `name` (a file or a link, never what a link points to; never a folder).
// True on success.
bool remove_entry_at(const DirectoryHandle& folder, const std::string& name) noexcept;

// Removes the folder `name` when it is empty. True on success.
bool remove_empty_folder_at(const DirectoryHandle& folder, const std::string& name) noexcept;

// Removes the entry and, for a folder, everything in it, without following any link. Silent.
void remove_tree_at(const DirectoryHandle& folder, const std::string& name) noexcept;

// Moves `from_name` in `from` to `to_name` in `to`, replacing what is there. 0 or the errno.
int rename_at(const DirectoryHandle& from, const std::string& from_name, const DirectoryHandle& to,
              const std::string& to_name) noexcept;

// The names in the folder, "." and ".." left out, in the order the system gives. Throws
// std::filesystem::filesystem_error when the listing cannot be read to its end.
std::vector<std::string> entry_names(const DirectoryHandle& folder);

// Flushes the folder's entries to the drive; failures are not reported.
void flush_folder(const DirectoryHandle& folder) noexcept;

}  // namespace lanternfold::platform
