#include "platform/folder_watch.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace lanternfold::platform {

FolderWatch watch_folder(std::filesystem::path folder) {
  FolderWatch result{std::move(folder), std::nullopt};
  result.handle = backend::watch_folder(result.folder.c_str());
  return result;
}

bool wait_for_change(FolderWatch& watch, std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  if (limit.count() <= 0) return false;
  if (!watch.handle) {
    watch.handle = backend::watch_folder(watch.folder.c_str());
    // Whatever landed before the watch existed raised no event.
    if (watch.handle) return true;
    std::this_thread::sleep_for(limit);
    return false;
  }
  const steady_clock::time_point start = steady_clock::now();
  const auto timeout_ms =
      std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<int>::max());
  if (backend::wait_for_folder_change(*watch.handle, static_cast<int>(timeout_ms))) {
    return true;
  }
  const steady_clock::duration waited = steady_clock::now() - start;
  if (waited < limit) {
    // The wait failed rather than timed out. Sleep out the pause so that a broken watch
    // cannot turn the caller's loop into a busy one, and set a fresh watch next time.
    watch.handle.reset();
    std::this_thread::sleep_for(limit - waited);
  }
  return false;
}

}  // namespace lanternfold::platform
