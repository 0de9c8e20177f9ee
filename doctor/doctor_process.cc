#include "doctor/doctor_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace lanternfold::doctor {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// A pipe whose ends close on exec, so that only the child's dup'ed copies reach it. The doctor
// runs one thread, so nothing can start a program between pipe and fcntl.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
}

int milliseconds_left(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Appends what one read gives; false at the end of the stream or on an error.
bool read_some(UniqueFd& descriptor, std::string& into) {
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
    if (count > 0) {
      into.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    descriptor.reset();
    return false;
  }
}

int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::optional<LiveProcess> LiveProcess::start(const std::string& program,
                                              const Environment& environment, int& error) {
  LiveProcess process;
  UniqueFd child_in, child_out, child_err;
  if (!make_pipe(child_in, process.in_) || !make_pipe(process.out_, child_out) ||
      !make_pipe(process.err_, child_err)) {
    error = errno;
    return std::nullopt;
  }
  std::vector<std::string> pairs;
  for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& pair : pairs) envp.push_back(pair.data());
  envp.push_back(nullptr);
  std::string program_text = program;
  char* argv[] = {program_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  // As a launcher that never touched them: every signal at its default (the doctor ignores
  // SIGPIPE itself) and none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  error = ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::nullopt;
  process.pid_ = pid;
  // Non-blocking reads, so that a child writing half a line never holds the doctor.
  ::fcntl(process.out_.get(), F_SETFL, ::fcntl(process.out_.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(process.err_.get(), F_SETFL, ::fcntl(process.err_.get(), F_GETFL) | O_NONBLOCK);
  return process;
}

LiveProcess::LiveProcess(LiveProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)) {}

LiveProcess::~LiveProcess() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
}

bool LiveProcess::send_line(const std::string& line) {
  if (!in_) return false;
  const std::string bytes = line + "\n";
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(in_.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

bool LiveProcess::pump(Clock::time_point until, bool for_line) {
  for (;;) {
    if (for_line && out_text_.find('\n') != std::string::npos) return true;
    if (!out_ && !err_) return false;
    pollfd waits[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, milliseconds_left(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (waits[0].revents != 0) read_some(out_, out_text_);
    if (waits[1].revents != 0) read_some(err_, err_text_);
  }
}

std::optional<std::string> LiveProcess::read_line(std::chrono::milliseconds wait) {
  if (!pump(Clock::now() + wait, true)) return std::nullopt;
  const std::size_t end = out_text_.find('\n');
  std::string line = out_text_.substr(0, end);
  out_text_.erase(0, end + 1);
  return line;
}

std::optional<int> LiveProcess::finish(std::chrono::milliseconds wait) {
  if (status_) return status_;
  in_.reset();
  const Clock::time_point until = Clock::now() + wait;
  pump(until, false);
  // Both outputs ended (or the wait passed): the exit follows at once for a well-behaved child.
  int raw = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
    if (reaped == pid_) {
      status_ = status_of(raw);
      return status_;
    }
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) break;
    const struct timespec pause { 0, 2'000'000 };
    ::nanosleep(&pause, nullptr);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = -1;  // reaped; killed by the doctor
  return std::nullopt;
}

}  // namespace lanternfold::doctor
