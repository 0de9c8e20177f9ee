// Waiting for entries to land in a folder, so that a caller polling it can look the moment
// one does instead of sleeping out its whole pause.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/backend.h"
#include "platform/directory_handle.h"
#include "platform/unique_fd.h"

namespace lanternfold::platform {

// A watch on one folder. `handle` is empty while the folder cannot be watched (above all
// because it does not exist yet); wait_for_change tries to set it again then. A watch made
// with watch_folder_in keeps its own descriptor of the folder holding the watched one.
struct FolderWatch {
  std::filesystem::path folder;
  UniqueFd parent;   // the folder holding it, for watch_folder_in; empty for a path
  std::string name;  // its name in `parent`
  std::optional<backend::FolderWatchHandle> handle;
};

// Starts watching `folder` for entries created, written or moved into it. Never fails: a
// folder that cannot be watched gives a watch whose waits are plain sleeps.
FolderWatch watch_folder(std::filesystem::path folder);

// The same for the folder `name` in the open folder `parent`, opened without following a link
// (and set again the same way while it cannot be watched).
FolderWatch watch_folder_in(const DirectoryHandle& parent, const std::string& name);

// True while the watch is set on the very folder (device and inode) that `name` in `parent`
// is now; false without a watch, or once that folder was moved away or replaced.
bool watches_entry(const FolderWatch& watch, const DirectoryHandle& parent,
                   const std::string& name);

// Waits at most `limit` for an entry (named `name`, when given) to land in the folder, or for
// `input` to be readable or end. True when the caller should look now; false when the whole
// limit passed, never early, so a caller's loop never spins.
bool wait_for_change(FolderWatch& watch, std::chrono::milliseconds limit, int input = -1,
                     const std::string& name = {});

}  // namespace lanternfold::platform
