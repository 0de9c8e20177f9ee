#include "platform/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

namespace lanternfold::platform {

namespace {

// The milliseconds poll and kevent take, for a limit that may be longer than they can say.
int timeout_of(std::chrono::milliseconds limit) {
  return static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<int>::max()));
}

// Without a watch: waits on the input alone when there is one, and sleeps out what is left of
// the limit otherwise (or when that wait failed), so that no caller's loop spins.
bool wait_without_watch(std::chrono::milliseconds limit, int input) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  if (input >= 0) {
    pollfd entry{input, POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = ::poll(&entry, 1, timeout_of(left));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) break;
    }
  }
  std::this_thread::sleep_until(deadline);
  return false;
}

// Sets the watch the way it was asked for: by name in its parent, or by path.
std::optional<backend::FolderWatchHandle> set_watch(const FolderWatch& watch) {
  if (watch.parent) return backend::watch_folder(watch.parent.get(), watch.name.c_str());
  return backend::watch_folder(AT_FDCWD, watch.folder.c_str());
}

}  // namespace

FolderWatch watch_folder(std::filesystem::path folder) {
  FolderWatch result;
  result.folder = std::move(folder);
  result.handle = set_watch(result);
  return result;
}

FolderWatch watch_folder_in(const DirectoryHandle& parent, const std::string& name) {
  FolderWatch result;
  result.folder = parent.path / name;
  result.parent.reset(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  result.name = name;
  if (result.parent) result.handle = set_watch(result);
  return result;
}

bool watches_entry(const FolderWatch& watch, const DirectoryHandle& parent,
                   const std::string& name) {
  if (!watch.handle) return false;
  struct stat status {};
  if (::fstatat(parent.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return false;
  }
  return static_cast<std::uint64_t>(status.st_dev) == watch.handle->device &&
         static_cast<std::uint64_t>(status.st_ino) == watch.handle->inode;
}

// Nothing is read from `input`. A watch only just set may have missed an entry, so that counts
// as a reason to look. Without a watch it waits on the input alone or sleeps. Where the system
// tells names (Linux), staged files (names beginning with a dot) never end the wait, and with
// `name` neither do entries of other names: many waiters on one folder then wake only for
// their own entry.
bool wait_for_change(FolderWatch& watch, std::chrono::milliseconds limit, int input,
                     const std::string& name) {
  using std::chrono::steady_clock;
  if (limit.count() <= 0) return false;
  if (!watch.handle) {
    watch.handle = set_watch(watch);
    // Whatever landed before the watch existed raised no event.
    if (watch.handle) return true;
    return wait_without_watch(limit, input);
  }
  const steady_clock::time_point start = steady_clock::now();
  const backend::FolderWaitSeen seen = backend::wait_for_folder_change(
      *watch.handle, timeout_of(limit), input, name.empty() ? nullptr : name.c_str());
  if (seen.watch_over) watch.handle.reset();  // set afresh at the next wait
  if (seen.input_ready || (seen.changed && !seen.watch_over)) return true;
  if (seen.watch_over) {
    // The folder went or the wait failed. Wait out the pause so that a broken watch cannot
    // turn the caller's loop into a busy one.
    const steady_clock::duration waited = steady_clock::now() - start;
    if (waited < limit) {
      return wait_without_watch(std::chrono::ceil<std::chrono::milliseconds>(limit - waited),
                                input);
    }
  }
  return false;
}

}  // namespace lanternfold::platform
