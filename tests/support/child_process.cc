// The one driver for the real binaries: a child process on three pipes.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/child_start.h"
#include "tests/support/kit.h"

namespace lanternfold::test {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitizer settings are carried into children on purpose: a child built with the sanitizers
// must report (and fail) the way the test process does.
constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

[[noreturn]] void fail(const char* what, int error) {
  throw std::runtime_error(std::string("lanternfold test kit: ") + what + ": " +
                           std::strerror(error));
}

// A normal exit keeps its code; death by a signal becomes 128 plus its number, as shells report
// it, so SIGKILL (9) reads as 137.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Clamped to 0 to 60000, so an instant already past polls without waiting and the cast to int
// cannot overflow. With 90 seconds left, poll still returns after 60, so callers must check the
// clock themselves.
int milliseconds_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Environment& environment) {
  std::vector<std::string> with_sanitizers;
  for (const auto& [name, value] : environment) with_sanitizers.push_back(name + "=" + value);
  for (const char* name : kSanitizerVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr && environment.count(name) == 0) {
      with_sanitizers.push_back(std::string(name) + "=" + value);
    }
  }
  int error = 0;
  std::optional<platform::StartedChild> child =
      platform::start_child(program, args, with_sanitizers, /*own_group=*/false, error);
  if (!child) fail("start", error);
  pid_ = child->pid;
  in_ = std::move(child->in);
  out_ = std::move(child->out);
  err_ = std::move(child->err);
  writer_ = std::thread([this] { write_queued(); });
}

// The child is killed and reaped before the join, because the writer may be blocked in write on a
// full pipe until the reading end goes away. With the order turned round the join could wait for
// good. After finish() the reap does nothing.
ChildProcess::~ChildProcess() {
  reap(Clock::now());
  {
    std::lock_guard lock(mutex_);
    stop_writer_ = true;
  }
  wake_writer_.notify_all();
  writer_.join();
}

void ChildProcess::send(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(bytes));
  }
  wake_writer_.notify_all();
}

void ChildProcess::close_input() {
  {
    std::lock_guard lock(mutex_);
    close_after_queue_ = true;
  }
  wake_writer_.notify_all();
}

void ChildProcess::stop_reading_output() {
  out_.reset();
}

// The writer thread. SIGPIPE is blocked here, so that a child that stopped reading shows as
// EPIPE; the signal that write raised anyway is then taken, so it never reaches the process.
void ChildProcess::write_queued() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool broken = false;
  std::unique_lock lock(mutex_);
  while (true) {
    // The test of in_ matters: after the close it is empty, and without it the condition would
    // stay true and the loop would spin.
    wake_writer_.wait(
        lock, [this] { return stop_writer_ || !queued_.empty() || (close_after_queue_ && in_); });
    if (stop_writer_) break;
    if (queued_.empty()) {
      in_.reset();  // close_after_queue_ and all written
      continue;
    }
    std::string bytes = std::move(queued_.front());
    queued_.pop_front();
    const int descriptor = in_.get();
    // The write can block for as long as the child does not read, so the lock is let go to keep
    // send() and close_input() from waiting. The descriptor stays valid meanwhile because in_ is
    // reset only on this thread.
    lock.unlock();
    std::string_view left = bytes;
    while (!broken && descriptor >= 0 && !left.empty()) {
      const ssize_t written = ::write(descriptor, left.data(), left.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        broken = true;  // the child is gone or closed its input: the rest is lost
        sigset_t pending;
        int taken = 0;
        // sigwait would block for good after a failure that raised no SIGPIPE, so it runs only
        // when one is pending.
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
          ::sigwait(&pipe_signal, &taken);
        }
        break;
      }
      left.remove_prefix(static_cast<std::size_t>(written));
    }
    lock.lock();
  }
}

// Reads what is ready on standard output and error, waiting until `until` for something;
// false when nothing came in time or both have ended.
bool ChildProcess::drain(Clock::time_point until) {
  if (!out_ && !err_) return false;
  // poll skips an entry with descriptor -1 and leaves its revents at 0, so a closed stream keeps
  // its slot and the index still matches the arrays below.
  pollfd fds[] = {{out_ ? out_.get() : -1, POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(fds, 2, milliseconds_until(until));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  UniqueFd* descriptors[] = {&out_, &err_};
  std::string* texts[] = {&out_text_, &err_text_};
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    char buffer[65536];
    const ssize_t got = ::read(descriptors[i]->get(), buffer, sizeof buffer);
    if (got > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      descriptors[i]->reset();  // the end, or an error: either way nothing more will come
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  std::size_t scanned = 0;
  while (true) {
    const std::size_t end = out_text_.find('\n', scanned);
    if (end != std::string::npos) {
      std::string line = out_text_.substr(0, end);
      out_text_.erase(0, end + 1);
      return line;
    }
    scanned = out_text_.size();
    // Text without a final newline is not a line; it stays in out_text_ for finish().
    if (!out_) return std::nullopt;
    if (!drain(until) && Clock::now() >= until) return std::nullopt;
  }
}

// The wait holds for each line, not for the whole call: 3 lines with 2 seconds can take about 6. A
// short result means a time-out or the end of the output.
std::vector<std::string> ChildProcess::read_lines(std::size_t count,
                                                  std::chrono::milliseconds wait) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    std::optional<std::string> line = read_line(wait);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

// After the reap the system may give the pid to another process, so no signal goes out then.
bool ChildProcess::signal(int signal) const {
  return pid_ > 0 && !reaped_ && ::kill(pid_, signal) == 0;
}

ChildEnding ChildProcess::finish(std::chrono::milliseconds wait) {
  close_input();
  const Clock::time_point until = Clock::now() + wait;
  while ((out_ || err_) && Clock::now() < until) drain(until);
  const bool ended_in_time = !out_ && !err_;
  out_.reset();
  err_.reset();
  // With both streams at their end the child may use the rest of the wait to exit; otherwise the
  // time is up and a child still running is killed at once.
  reap(ended_in_time ? until : Clock::now());
  // The output holds only what read_line() did not take; the error text is everything since the
  // start.
  return {std::exchange(out_text_, ""), err_text_, status_};
}

void ChildProcess::reap(Clock::time_point kill_after) {
  if (pid_ <= 0 || reaped_) return;
  int wait_status = 0;
  pid_t got = 0;
  while (true) {
    got = ::waitpid(pid_, &wait_status, WNOHANG);
    // The status is asked for before the clock is looked at, so a child that has already ended
    // keeps its own status even when kill_after is past.
    if (got != 0 || Clock::now() >= kill_after) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (got == 0) {
    ::kill(pid_, SIGKILL);
    do {
      got = ::waitpid(pid_, &wait_status, 0);
    } while (got < 0 && errno == EINTR);
  }
  reaped_ = true;
  status_ = got == pid_ ? status_of(wait_status) : -1;
}

ChildProcess start_bridge(const Environment& environment) {
  return ChildProcess(LANTERNFOLD_BRIDGE_BINARY, {}, environment);
}

ChildProcess start_standin(const std::vector<std::string>& args, const std::string& key) {
  Environment environment;
  if (!key.empty()) environment["LANTERNFOLD_KEY"] = key;
  return ChildProcess(LANTERNFOLD_STANDIN_BINARY, args, environment);
}

ChildProcess start_as(const OrdinaryUser& user, const std::string& program,
                      const std::vector<std::string>& args, const Environment& environment) {
  // setpriv replaces itself with the program, so the pid is the program's own. The supplementary
  // groups must go too, or the child would keep the caller's, and the bare -- keeps the program's
  // arguments from being read as setpriv's.
  std::vector<std::string> line = {"--reuid=" + std::to_string(user.uid()),
                                   "--regid=" + std::to_string(user.gid()), "--clear-groups", "--",
                                   program};
  line.insert(line.end(), args.begin(), args.end());
  return ChildProcess("/usr/bin/setpriv", line, environment);
}

// Lines before the ready one are read and dropped, all within one wait. Only the start of a line
// counts: "ready 1" matches, "not ready" does not.
bool standin_became_ready(ChildProcess& standin, std::chrono::milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::optional<std::string> line =
        standin.read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return false;
    if (line->rfind("ready", 0) == 0) return true;
  }
}

}  // namespace lanternfold::test
