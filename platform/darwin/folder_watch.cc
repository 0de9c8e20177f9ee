#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// The folder was removed or moved away, its volume was unmounted or access to it was revoked:
// like inotify's IN_IGNORED, the watch never reports again.
constexpr unsigned kWatchOver = NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

}  // namespace

std::optional<FolderWatchHandle> watch_folder(int parent, const char* name) noexcept {
  UniqueFd events(::kqueue());
  if (!events) return std::nullopt;
  // O_EVTONLY: a descriptor only for watching, which does not keep the volume from being
  // unmounted. Never through a link: the watch is on the folder that was judged.
  UniqueFd directory(::openat(parent, name, O_EVTONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return std::nullopt;
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return std::nullopt;
  // On a folder, NOTE_WRITE means an entry was created, removed or renamed in it; the others
  // mean the watch is over (see kWatchOver).
  struct kevent change {};
  EV_SET(&change, directory.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | kWatchOver, 0,
         nullptr);
  if (::kevent(events.get(), &change, 1, nullptr, 0, nullptr) != 0) return std::nullopt;
  return FolderWatchHandle{std::move(events), std::move(directory),
                           static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino)};
}

// kqueue tells no names: any entry landing counts, whatever `name` asks for.
FolderWaitSeen wait_for_folder_change(const FolderWatchHandle& watch, int timeout_ms, int input,
                                      const char* /*name*/) noexcept {
  using std::chrono::steady_clock;
  if (timeout_ms < 0) timeout_ms = 0;
  const steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The input joins the same kqueue for this one wait. EV_RECEIPT reports whether it could be
  // added without taking any pending event; an input kqueue cannot watch stays out of the wait,
  // and its reader still looks at it after every wait.
  bool input_added = false;
  if (input >= 0) {
    struct kevent add {};
    struct kevent receipt {};
    EV_SET(&add, input, EVFILT_READ, EV_ADD | EV_ONESHOT | EV_RECEIPT, 0, 0, nullptr);
    const struct timespec now {};
    input_added = ::kevent(watch.events.get(), &add, 1, &receipt, 1, &now) == 1 &&
                  (receipt.flags & EV_ERROR) != 0 && receipt.data == 0;
  }
  FolderWaitSeen seen;
  for (;;) {
    struct timespec timeout {};
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    // EV_CLEAR: taking the folder's one event resets it, however many changes it stood for.
    struct kevent events[2]{};
    const int got = ::kevent(watch.events.get(), nullptr, 0, events, 2, &timeout);
    for (int i = 0; i < got; ++i) {
      const struct kevent& event = events[i];
      if (event.filter == EVFILT_READ) {
        seen.input_ready = true;  // readable, or ended (EV_EOF): its reader finds out which
        input_added = false;      // EV_ONESHOT: taking the event removed it
        continue;
      }
      // A watch that is over, or whose descriptor reached its end (EV_EOF), never reports
      // again: the caller sets a fresh one instead of sleeping out every time-out.
      seen.changed = true;
      seen.watch_over =
          (event.flags & (EV_ERROR | EV_EOF)) != 0 || (event.fflags & kWatchOver) != 0;
    }
    if (got >= 0) break;
    const int error = errno;
    if (error != EINTR) {
      seen.watch_over = true;
      break;
    }
    // A signal cut the wait short: wait out the rest of it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    timeout_ms = static_cast<int>(left.count());
  }
  if (input_added) {
    // Not fired: taken out again, so that no registration outlives the wait.
    struct kevent remove {};
    EV_SET(&remove, input, EVFILT_READ, EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
    struct kevent receipt {};
    const struct timespec now {};
    ::kevent(watch.events.get(), &remove, 1, &receipt, 1, &now);
  }
  return seen;
}

}  // namespace lanternfold::platform::backend
