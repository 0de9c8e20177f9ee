// Folders opened once and then used only through their descriptors, so that nothing swapped in
// on the path between two steps (a link, another user's folder) is followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lanternfold/platform/errors.h>
#include <lanternfold/platform/folder_rules.h>
#include <lanternfold/platform/unique_fd.h>

namespace lanternfold::platform {

// An open folder, checked after it was opened. Move-only; closes itself.
struct DirectoryHandle {
  UniqueFd descriptor;
  std::filesystem::path path;  // for messages only; never opened again

  // The folder's descriptor, still owned by the handle.
  int fd() const noexcept { return descriptor.get(); }
};

// One entry met on a walk, as the walk saw and judged it.
struct FolderVisit {
  std::filesystem::path path;  // as walked, links spelled out as met
  bool exists = true;          // false: not there, and the walk ended here
  FolderFacts facts;
  FolderRole role = FolderRole::on_the_way;
  FolderVerdict verdict;
  std::string link_target;  // for a link: what it points to, as written
  // Set for a refusal whose cure lies outside the folder: a sandbox kept the walk out, or its
  // volume lacks permissions or file locks (then also its format, "FAT", "SMB"...).
  bool sandboxed = false;
  std::optional<VolumeLack> volume_lack;
  std::string volume_format;
};

// Who a walk judges for and what it may do.
struct WalkRules {
  uid_t user = ::geteuid();  // judged as this user
  bool repair = true;        // make the user's own loose folders private; false: only judge
  std::vector<FolderVisit>* visits = nullptr;  // receives every entry met, when given
};

// The folders of a walk from "/", "/" first and the folder reached last, so that a relative link
// further down is followed with its ".." from where it lies. Move-only.
struct FolderPath {
  std::vector<DirectoryHandle> folders;
  const DirectoryHandle& last() const { return folders.back(); }
};

// Opens the absolute `path` from "/" one component at a time, every folder judged on_the_way
// (see folder_rules.h) before anything in it is looked at, so nothing is resolved twice. A link
// is followed only inside a folder that passed; an absolute target is walked again from "/";
// more than 32 links refuse. Nothing when a component is missing. Throws FolderRefused:
// SandboxRefused for EPERM, VolumeUnsuitable where a volume keeping no permissions refuses; or
// a runtime error in words when a folder could not be looked at for a cause that may_pass
// (outside an inspection, which notes it as refused). An interrupted call is made again.
std::optional<FolderPath> open_from_root(const std::filesystem::path& path,
                                         const WalkRules& rules = {});

// Goes on from `path` into `name`, judged on_the_way, following a link as open_from_root does.
// A missing one is made 0700 when `create`; otherwise false and `path` is unchanged. Throws as
// open_from_root does, and when creating DiskFull or a runtime error in words.
bool descend(FolderPath& path, const std::string& name, bool create, const WalkRules& rules = {});

// `name` in `parent` as this system's own folder in `role` (own or private_folder): never
// through a link; judged, and when rules.repair its mode made 0700 (and on macOS a granting
// ACL entry removed) through its descriptor. A missing one is made 0700 when `create`; otherwise
// nothing. Throws as open_from_root does; creation throws DiskFull or a runtime error in words.
std::optional<DirectoryHandle> open_own_folder_at(const DirectoryHandle& parent,
                                                  const std::string& name, FolderRole role,
                                                  bool create, const WalkRules& rules = {});

// True when a failed call's `error` says nothing of the entry itself (it is there, no link, not
// refused to this user): a failing drive, no memory or descriptors left, which may pass by itself.
bool may_pass(int error) noexcept;

// The facts the rules judge of an open folder's status (and its ACL, through the backend).
FolderFacts facts_of(int descriptor, const struct stat& status) noexcept;

// Refuses the folder when its volume keeps no permissions or cannot lock files, throwing
// VolumeUnsuitable (the refusal noted as a visit of `folder`); returns when it can do both.
// `file_in_it`, an open regular file in the folder or -1, is where the volume is asked when
// given: some network volumes lock folders only on this computer, files for real.
void refuse_unsuitable_volume(const DirectoryHandle& folder, const WalkRules& rules = {},
                              int file_in_it = -1);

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

// Removes the entry and, for a folder, everything in it, without following any link and never
// leaving the file system `folder` is on. Silent.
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
