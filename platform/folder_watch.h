// Waiting for entries to land in a folder, so that a caller polling it can look the moment
// one does instead of sleeping out its whole pause.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/backend.h"

namespace lanternfold::platform {

// A watch on one folder. `handle` is empty while the folder cannot be watched (above all
// because it does not exist yet); wait_for_change tries to set it again then.
struct FolderWatch {
  std::filesystem::path folder;
  std::optional<backend::FolderWatchHandle> handle;
};

// Starts watching `folder` for entries created, written or moved into it. Never fails: a
// folder that cannot be watched gives a watch whose waits are plain sleeps.
FolderWatch watch_folder(std::filesystem::path folder);

// Waits at most `limit` for an entry to land in the folder or, when `input` is a descriptor
// (not -1), for `input` to be readable or to end; nothing is read from it. True when the
// caller should look now: something landed, the input is ready, or the watch has only just been
// set and may have missed an entry. False when the whole limit passed. Without a watch, it
// waits on the input alone or sleeps; it never returns false early, so a caller's loop never
// spins. Where the system tells names (Linux), staged files (names beginning with a dot) never
// end the wait, and with `name` neither do entries of other names: many waiters on one folder
// then wake only for their own entry.
bool wait_for_change(FolderWatch& watch, std::chrono::milliseconds limit, int input = -1,
                     const std::string& name = {});

}  // namespace lanternfold::platform
