#include <fcntl.h>
#include <sys/event.h>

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

std::optional<FolderWatchHandle> watch_folder(const char* folder) noexcept {
  UniqueFd events(::kqueue());
  if (!events) return std::nullopt;
  // O_EVTONLY: a descriptor only for watching, which does not keep the volume from being
  // unmounted.
  UniqueFd directory(::open(folder, O_EVTONLY | O_CLOEXEC));
  if (!directory) return std::nullopt;
  // On a folder, NOTE_WRITE means an entry was created, removed or renamed in it; the others
  // mean the watch is over (see kWatchOver).
  struct kevent change {};
  EV_SET(&change, directory.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | kWatchOver, 0,
         nullptr);
  if (::kevent(events.get(), &change, 1, nullptr, 0, nullptr) != 0) return std::nullopt;
  return FolderWatchHandle{std::move(events), std::move(directory)};
}

bool wait_for_folder_change(const FolderWatchHandle& watch, int timeout_ms) noexcept {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct timespec timeout {};
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    // EV_CLEAR: taking the one event resets it, however many changes it stood for.
    struct kevent event {};
    const int got = ::kevent(watch.events.get(), nullptr, 0, &event, 1, &timeout);
    // A watch that is over, or whose descriptor reached its end (EV_EOF), never reports
    // again: false lets the caller set a fresh one instead of sleeping out every time-out.
    if (got > 0) {
      return (event.flags & (EV_ERROR | EV_EOF)) == 0 && (event.fflags & kWatchOver) == 0;
    }
    if (got == 0) return false;
    const int error = errno;
    if (error != EINTR) return false;
    // A signal cut the wait short: wait out the rest of it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return false;
    timeout_ms = static_cast<int>(left.count());
  }
}

}  // namespace lanternfold::platform::backend
