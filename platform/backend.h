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
// Returns 0, or the errno of the failure (EEXIST when `to` exists).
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

// folder_acl.cc: true when the extended ACL of the open folder has an entry allowing anyone
// but `owner` to write, add a file or folder, or delete in it. False where the system keeps no
// such ACL apart from the mode (Linux: a granted write shows in the mode's group bits).
bool acl_lets_others_write(int descriptor, uid_t owner) noexcept;

// folder_acl.cc: removes the entries acl_lets_others_write counts from the open folder's ACL.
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
// itself where the system needs one to watch it (macOS), and empty otherwise.
struct FolderWatchHandle {
  UniqueFd events;
  UniqueFd folder;
};

// folder_watch.cc: starts watching `folder` for entries created in it, written and closed in
// it, or moved into it. Nothing when the folder does not exist or cannot be watched.
std::optional<FolderWatchHandle> watch_folder(const char* folder) noexcept;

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

}  // namespace lanternfold::platform::backend
