#include "platform/record_files.h"

#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>

#include "platform/backend.h"

namespace lanternfold::platform {

namespace {

constexpr std::size_t kReadBufferSize = 16'384;
// The wait is measured in the clock's nanoseconds: a longer limit would overflow there.
constexpr std::chrono::milliseconds kLongestLockWait = std::chrono::hours(24 * 365);
constexpr std::chrono::microseconds kFirstLockPause{200};
constexpr std::chrono::microseconds kLongestLockPause{10'000};

}  // namespace

std::optional<struct stat> status_of(int descriptor) noexcept {
  struct stat status {};
  while (::fstat(descriptor, &status) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

std::optional<std::string> read_to_end(int descriptor, std::size_t limit) {
  std::string text;
  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return text;
    // The file may have grown since its size was checked.
    if (static_cast<std::size_t>(count) > limit - text.size()) {
      errno = 0;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// flock has no time-out, so the lock is tried without blocking on this thread: a claim holds
// it for microseconds, and a wait on a second thread would leave that thread and the
// descriptor behind whenever the lock is still held at the limit.
bool lock_within(int descriptor, std::chrono::milliseconds limit) noexcept {
  limit = std::min(limit, kLongestLockWait);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause = kFirstLockPause;
  for (;;) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    const auto nap = std::min(pause, left);
    struct timespec sleep_for {};
    sleep_for.tv_sec = static_cast<time_t>(nap.count() / 1'000'000);
    sleep_for.tv_nsec = static_cast<long>(nap.count() % 1'000'000) * 1000L;
    ::nanosleep(&sleep_for, nullptr);  // a signal cutting it short only means a sooner try
    pause = std::min<std::chrono::microseconds>(pause * 2, kLongestLockPause);
  }
}

bool is_process_alive(std::int64_t pid) noexcept {
  // Beyond pid_t a cast would wrap to another process, or to -1, which means every process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

struct timespec modification_time(const struct stat& status) noexcept {
  return backend::modification_time(status);
}

struct timespec wall_clock_now() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace lanternfold::platform
