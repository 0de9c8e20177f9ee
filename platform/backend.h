// The narrow seam between the portable POSIX core of the platform layer and what differs per
// operating system. The build picks one file per concern from linux/ or darwin/; nothing above
// this header tests which system it runs on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace lanternfold::platform::backend {

// full_flush.cc: asks the drive itself to write the file out. True when the system's full
// flush returned 0; the caller falls back to fsync otherwise.
bool full_flush(int descriptor) noexcept;

// exclusive_rename.cc: moves `from` to `to` only when `to` does not exist, atomically.
// Returns 0, or the errno of the failure: EEXIST when `to` exists; ENOTSUP, EINVAL or ENOSYS
// when the volume or system has no such rename (the caller falls back to link and unlink).
int rename_exclusive(const char* from, const char* to) noexcept;

// file_flags.cc: true when the file at `path` (whose stat is `status`) is marked immutable or
// append-only. A file system without such flags has none set.
bool has_write_protection_flags(const char* path, const struct stat& status) noexcept;

// folder_search.cc: the open flag for a folder descriptor that serves fstat and the *at calls
// without read permission on the folder (a traverse-only folder), or 0 where there is none.
int search_only_flag() noexcept;

// file_times.cc: the last modification time recorded in `status`, to the nanosecond.
struct timespec modification_time(const struct stat& status) noexcept;

// metadata_copy.cc: copies the mode, owner, extended attributes and access-control lists of
// one open file to another. True when the copy succeeded.
bool copy_metadata(int from_descriptor, int to_descriptor) noexcept;

// metadata_copy.cc: gives `path` the birth time recorded in `from`; silent on failure, and a
// no-op where the system cannot set birth times.
void set_birth_time(const char* path, const struct stat& from) noexcept;

// folder_acl.cc: the first entry of the open folder's ACL that lets anyone but `owner` change
// it, as who and which rights ("group:staff allow add_file,delete_child"); nothing when none.
// Inherit-only entries (a Linux default ACL) grant nothing here.
std::optional<std::string> acl_grant_to_others(int descriptor, uid_t owner);

// folder_acl.cc: the command that takes away the entry acl_grant_to_others described, for the
// folder at `quoted_path` (already quoted for a shell); empty where the mode's repair does it.
std::string acl_entry_removal(const std::string& entry, const std::string& quoted_path);

// folder_acl.cc: removes the entries acl_grant_to_others counts from the open folder's ACL.
// True when none is left.
bool remove_acl_grants(int descriptor, uid_t owner) noexcept;

// ending_signals.cc: the signals whose default action ends the process and that are no fault
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT are left out), nor SIGPIPE,
// which the bridge ignores. `count` receives how many; the array lives for the process.
const int* ending_signals(int& count) noexcept;

// process_paths.cc: the running executable's path, or nothing.
std::optional<std::string> running_executable_path();

// process_paths.cc: another running process's executable path, or nothing.
std::optional<std::string> process_executable_path(std::int64_t pid);

// process_paths.cc: the id of another running process's parent, or nothing when the process
// cannot be found. 0 for a process without a parent (the kernel's own).
std::optional<std::int64_t> process_parent_id(std::int64_t pid);

// folder_watch.cc: the system handles of a watch on one folder. `events` is the notification
// descriptor (inotify on Linux, kqueue on macOS); `folder` is an open descriptor of the folder
// itself where the system needs one to watch it (macOS), and empty otherwise. `device` and
// `inode` name the folder the watch was set on.
struct FolderWatchHandle {
  UniqueFd events;
  UniqueFd folder;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// folder_watch.cc: starts watching the folder `name` in the open folder `parent` (AT_FDCWD for
// a path) for entries created in it, written and closed in it, or moved into it. The folder is
// opened without following a link. Nothing when it does not exist or cannot be watched.
std::optional<FolderWatchHandle> watch_folder(int parent, const char* name) noexcept;

// folder_watch.cc: what one wait on a folder watch saw; all false when the time ran out.
struct FolderWaitSeen {
  bool changed = false;      // an entry landed in the folder
  bool input_ready = false;  // the descriptor waited on beside the folder is readable or ended
  bool watch_over = false;   // the watch never reports again, or the wait failed: set a fresh one
};

// folder_watch.cc: waits until the watched folder changed, `input` (a descriptor, or -1 for
// none) can be read without blocking, or `timeout_ms` milliseconds passed, consuming the
// folder's pending notifications. Nothing is read from `input`. A system that tells entries'
// names counts only a change of the entry `name`, or without one of any entry whose name does
// not begin with a dot (staged files), and lost notifications.
FolderWaitSeen wait_for_folder_change(const FolderWatchHandle& watch, int timeout_ms, int input,
                                      const char* name = nullptr) noexcept;

// volume_facts.cc: what the volume holding the open file or folder `descriptor` is and can do.
// `known` is false when the volume could not be asked at all; a capability the volume does not
// vouch for reads as present.
struct VolumeFacts {
  bool known = false;
  std::string format;                // as people know it: "APFS", "HFS+", "FAT", "exFAT", "SMB"...
  bool keeps_permissions = true;     // owners and modes are kept (not so on FAT and exFAT)
  bool has_file_locks = true;        // whole-file flock works
  bool has_exclusive_rename = true;  // a rename that refuses an existing name (macOS asks)
};
VolumeFacts volume_facts(int descriptor) noexcept;

// free_space.cc: the bytes an unprivileged process may still write on the volume of the open
// file or folder, or of `path`, counted in 64 bits; nothing when the volume cannot be asked.
std::optional<std::uintmax_t> available_bytes(int descriptor) noexcept;
std::optional<std::uintmax_t> available_bytes(const char* path) noexcept;

}  // namespace lanternfold::platform::backend
