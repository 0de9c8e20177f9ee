#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// Room for a good number of events per read; the names in them are never looked at.
constexpr std::size_t kEventBufferBytes = 4096;

// Enough reads to empty any realistic backlog; a folder that never stops changing must not
// keep the caller here.
constexpr int kMaxDrainReads = 64;

// Reads every pending event, setting `named` when one is for the entry `name` (any entry not
// staged when `name` is null) or events were lost. False when the watch itself has gone (the folder
// was removed or moved away): it will never report again, and the caller should set a fresh one.
bool drain_events(int descriptor, const char* name, bool& named) noexcept {
  alignas(struct inotify_event) char buffer[kEventBufferBytes];
  bool alive = true;
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got < 0) {
      int error = errno;
      if (error == EINTR) continue;
      break;  // EAGAIN: nothing more is pending; anything else: nothing more can be read
    }
    if (got == 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((event->mask & IN_IGNORED) != 0) alive = false;
      // A staged file's name begins with a dot: it is never a record, and only its rename to
      // the record's name tells a waiter to look.
      const bool staged = event->len > 0 && event->name[0] == '.';
      if ((event->mask & IN_Q_OVERFLOW) != 0 ||
          (name == nullptr ? !staged : event->len > 0 && std::strcmp(event->name, name) == 0)) {
        named = true;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return alive;
}

}  // namespace

std::optional<FolderWatchHandle> watch_folder(int parent, const char* name) noexcept {
  // Opened first, without following a link, so that the watch is on the folder that was
  // judged; inotify then finds it through the descriptor, not through its name.
  UniqueFd folder(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::nullopt;
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) return std::nullopt;
  UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!events) return std::nullopt;
  char through[32];
  std::snprintf(through, sizeof through, "/proc/self/fd/%d", folder.get());
  if (::inotify_add_watch(events.get(), through,
                          IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return std::nullopt;
  }
  return FolderWatchHandle{std::move(events), UniqueFd(), static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino)};
}

FolderWaitSeen wait_for_folder_change(const FolderWatchHandle& watch, int timeout_ms, int input,
                                      const char* name) noexcept {
  using std::chrono::steady_clock;
  if (timeout_ms < 0) timeout_ms = 0;  // poll would take a negative time-out as "for ever"
  const steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // One poll for both: the folder's events and, beside them, the input a call keeps reading.
  pollfd entries[2] = {{watch.events.get(), POLLIN, 0}, {input, POLLIN, 0}};
  const nfds_t count = input >= 0 ? 2 : 1;
  FolderWaitSeen seen;
  for (;;) {
    int ready = ::poll(entries, count, timeout_ms);
    if (ready == 0) return seen;
    if (ready < 0) {
      int error = errno;
      if (error != EINTR) {
        seen.watch_over = true;
        return seen;
      }
    } else {
      // An input that ended or failed is ready too: its reader finds out which.
      seen.input_ready = count == 2 && entries[1].revents != 0;
      bool named = false;
      if ((entries[0].revents & POLLIN) != 0) {
        seen.watch_over = !drain_events(watch.events.get(), name, named);
      } else if (entries[0].revents != 0) {
        seen.watch_over = true;
      }
      seen.changed = named;
      // Entries of other names (other bridges' answers) only cost this read of their events.
      if (seen.input_ready || seen.changed || seen.watch_over) return seen;
    }
    // A signal cut the wait short, or only other entries landed: wait out the rest of it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return seen;
    timeout_ms = static_cast<int>(left.count());
  }
}

}  // namespace lanternfold::platform::backend
