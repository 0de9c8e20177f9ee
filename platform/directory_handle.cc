#include "platform/directory_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/backend.h"
#include "platform/free_space.h"
#include "platform/staged_files.h"

namespace lanternfold::platform {
namespace {

constexpr const char kFolderFailure[] =
    "Lanternfold could not make the folder it keeps this record in, so nothing was saved.";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Deeper than anything this system makes; a planted tree beyond it is left, not walked.
constexpr int kRemovalDepth = 32;

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw FolderRefused("Lanternfold did not use " + quoted(path) + ": " + why + ".");
}

bool is_out_of_space(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// Someone other than the user and root could replace what lies below such a folder.
void check_trusted(const std::filesystem::path& path, const struct stat& status) {
  if (status.st_uid != ::geteuid() && status.st_uid != 0)
    refuse(path, "it belongs to another user");
  const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared && (status.st_mode & S_ISVTX) == 0) refuse(path, "other users may change it");
}

// Private folders must be the user's own; root's folder is no exception here.
void check_private(const std::filesystem::path& path, const struct stat& status) {
  if (!S_ISDIR(status.st_mode)) refuse(path, "it is not a folder");
  if (status.st_uid != ::geteuid()) refuse(path, "it belongs to another user");
}

// Sets the mode explicitly, so that no file-creation mask loosens or tightens it. A failure is
// left for the next use: it never fails the operation.
void make_mode(int descriptor, const struct stat& status, mode_t mode) {
  if ((status.st_mode & 07777) != mode) ::fchmod(descriptor, mode);
}

// Makes `name` in `parent` 0700 after a free-space check. True when this call made it; false
// when it was there already (made by someone else meanwhile).
bool make_folder(const DirectoryHandle& parent, const std::string& name) {
  if (!has_space_for(parent.fd(), kFreeSpaceMargin)) throw DiskFull();
  if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
    // Before it is opened: a mask could have left it unreadable even for its owner.
    ::fchmodat(parent.fd(), name.c_str(), 0700, 0);
    return true;
  }
  const int error = errno;
  if (error == EEXIST) return false;
  if (is_out_of_space(error)) throw DiskFull();
  throw std::runtime_error(kFolderFailure);
}

struct Opened {
  UniqueFd descriptor;
  struct stat status {};
};

// A folder on the way that the user may pass but not read (root's, for instance) is opened
// for search only where the system can.
int open_passable(int parent, const char* name, int flags) {
  const int descriptor = ::openat(parent, name, flags);
  if (descriptor >= 0 || errno != EACCES || backend::search_only_flag() == 0) return descriptor;
  return ::openat(parent, name, flags | backend::search_only_flag());
}

// Nothing when absent; a refusal for any other failure to open it as a folder.
std::optional<Opened> open_folder_at(const DirectoryHandle& parent, const std::string& name,
                                     int flags, const std::filesystem::path& path, bool passable) {
  Opened opened;
  opened.descriptor.reset(passable ? open_passable(parent.fd(), name.c_str(), flags)
                                   : ::openat(parent.fd(), name.c_str(), flags));
  if (!opened.descriptor) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == ELOOP) refuse(path, "it is a link");
    if (error == ENOTDIR) refuse(path, "it is not a folder");
    refuse(path, std::string("it could not be opened (") + std::strerror(error) + ")");
  }
  if (::fstat(opened.descriptor.get(), &opened.status) != 0) {
    refuse(path, "its status could not be read");
  }
  return opened;
}

std::optional<DirectoryHandle> open_folder(const DirectoryHandle& parent, const std::string& name,
                                           bool create, bool is_private) {
  const std::filesystem::path path = parent.path / name;
  const int flags = is_private ? kFolderFlags | O_NOFOLLOW : kFolderFlags;
  bool made = false;
  std::optional<Opened> opened = open_folder_at(parent, name, flags, path, !is_private);
  if (!opened) {
    if (!create) return std::nullopt;
    made = make_folder(parent, name);
    // Opened without following even on the way up: what this call made is not a link.
    opened =
        open_folder_at(parent, name, made ? flags | O_NOFOLLOW : flags, path, !is_private && !made);
    if (!opened) refuse(path, "it went away while it was being made");
  }
  if (is_private || made) {
    check_private(path, opened->status);
    make_mode(opened->descriptor.get(), opened->status, 0700);
  } else {
    check_trusted(path, opened->status);
  }
  return DirectoryHandle{std::move(opened->descriptor), path};
}

void remove_tree(int folder, const char* name, int depth) noexcept {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Where root may unlink a folder, doing so would orphan what is in it.
  if (!S_ISDIR(status.st_mode)) {
    ::unlinkat(folder, name, 0);
    return;
  }
  if (depth >= kRemovalDepth) return;
  UniqueFd inner(::openat(folder, name, kFolderFlags | O_NOFOLLOW));
  if (!inner) return;
  DIR* listing = ::fdopendir(::dup(inner.get()));
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    remove_tree(inner.get(), entry->d_name, depth + 1);
  }
  ::closedir(listing);
  ::unlinkat(folder, name, AT_REMOVEDIR);
}

}  // namespace

FolderRefused::FolderRefused(const std::string& message) : std::runtime_error(message) {}
FolderRefused::~FolderRefused() = default;

std::optional<DirectoryHandle> open_trusted_folder(const std::filesystem::path& path) {
  UniqueFd descriptor(open_passable(AT_FDCWD, path.c_str(), kFolderFlags));
  if (!descriptor) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == ENOTDIR) refuse(path, "it is not a folder");
    refuse(path, std::string("it could not be opened (") + std::strerror(error) + ")");
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) refuse(path, "its status could not be read");
  check_trusted(path, status);
  return DirectoryHandle{std::move(descriptor), path};
}

std::optional<DirectoryHandle> open_trusted_folder_at(const DirectoryHandle& parent,
                                                      const std::string& name, bool create) {
  return open_folder(parent, name, create, false);
}

std::optional<DirectoryHandle> open_private_folder_at(const DirectoryHandle& parent,
                                                      const std::string& name, bool create) {
  return open_folder(parent, name, create, true);
}

UniqueFd create_private_file_at(const DirectoryHandle& folder, const std::string& name) {
  UniqueFd created(::openat(folder.fd(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!created) return created;
  struct stat status {};
  if (::fstat(created.get(), &status) == 0) make_mode(created.get(), status, 0600);
  return created;
}

UniqueFd open_entry_at(const DirectoryHandle& folder, const std::string& name) {
  return UniqueFd(
      ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
}

bool is_own_regular_file(const struct stat& status) noexcept {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

std::optional<struct stat> status_at(const DirectoryHandle& folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

bool remove_entry_at(const DirectoryHandle& folder, const std::string& name) noexcept {
  const std::optional<struct stat> status = status_at(folder, name);
  if (!status || S_ISDIR(status->st_mode)) return false;
  return ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

bool remove_empty_folder_at(const DirectoryHandle& folder, const std::string& name) noexcept {
  return ::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

void remove_tree_at(const DirectoryHandle& folder, const std::string& name) noexcept {
  remove_tree(folder.fd(), name.c_str(), 0);
}

int rename_at(const DirectoryHandle& from, const std::string& from_name, const DirectoryHandle& to,
              const std::string& to_name) noexcept {
  if (::renameat(from.fd(), from_name.c_str(), to.fd(), to_name.c_str()) == 0) return 0;
  return errno;
}

std::vector<std::string> entry_names(const DirectoryHandle& folder) {
  // A fresh open of the folder, so that the listing has its own position.
  DIR* listing = nullptr;
  if (const int descriptor = ::openat(folder.fd(), ".", kFolderFlags); descriptor >= 0) {
    listing = ::fdopendir(descriptor);
    if (listing == nullptr) ::close(descriptor);
  }
  if (listing == nullptr) {
    throw std::filesystem::filesystem_error("cannot list the folder", folder.path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) {
    throw std::filesystem::filesystem_error("cannot list the folder", folder.path,
                                            std::error_code(error, std::generic_category()));
  }
  return names;
}

void flush_folder(const DirectoryHandle& folder) noexcept {
  ::fsync(folder.fd());
}

}  // namespace lanternfold::platform
