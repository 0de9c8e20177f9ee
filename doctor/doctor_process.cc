#include "doctor/doctor_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/child_start.h"

namespace lanternfold::doctor {
namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Appends what one read gives, never more than `room` bytes; false once the stream ended or
// failed (the descriptor is then closed).
bool read_some(UniqueFd& descriptor, std::string& into, std::size_t room) {
  char buffer[8192];
  for (;;) {
    const ssize_t count =
        ::read(descriptor.get(), buffer, std::min(sizeof buffer, std::max<std::size_t>(room, 1)));
    if (count > 0) {
      into.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    descriptor.reset();
    return false;
  }
}

int status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

std::optional<LiveProcess> LiveProcess::start(const std::string& program,
                                              const Environment& environment, int& error) {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
  std::optional<platform::StartedChild> child =
      platform::start_child(program, {}, pairs, /*own_group=*/true, error);
  if (!child) return std::nullopt;
  LiveProcess process;
  process.pid_ = child->pid;
  process.in_ = std::move(child->in);
  process.out_ = std::move(child->out);
  process.err_ = std::move(child->err);
  // Non-blocking reads, so that a child writing half a line never holds the doctor.
  ::fcntl(process.out_.get(), F_SETFL, ::fcntl(process.out_.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(process.err_.get(), F_SETFL, ::fcntl(process.err_.get(), F_GETFL) | O_NONBLOCK);
  return process;
}

LiveProcess::LiveProcess(LiveProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      reaped_(other.reaped_),
      flood_(other.flood_),
      out_read_(other.out_read_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)) {}

LiveProcess::~LiveProcess() {
  end_group();
}

void LiveProcess::end_group() {
  if (pid_ <= 0 || reaped_) return;
  // The child is not reaped yet, so its group id cannot have passed to another process.
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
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
    if (flood_ != Flood::none || (!out_ && !err_) || Clock::now() >= until) return false;
    pollfd waits[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, milliseconds_left(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (waits[0].revents != 0) {
      const std::size_t before = out_text_.size();
      read_some(out_, out_text_, kLiveStreamLimit - out_read_);
      out_read_ += out_text_.size() - before;
    }
    if (waits[1].revents != 0) read_some(err_, err_text_, kLiveStreamLimit - err_text_.size());
    // Reading stops at the limit: what is past it is never taken in.
    if (out_read_ >= kLiveStreamLimit) flood_ = Flood::standard_output;
    if (err_text_.size() >= kLiveStreamLimit) flood_ = Flood::standard_error;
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
  if (status_ || reaped_) return status_;
  in_.reset();
  const Clock::time_point until = Clock::now() + wait;
  pump(until, false);
  // Both outputs ended (or the wait passed): the exit follows at once for a well-behaved child.
  // WNOWAIT leaves it unreaped, so that its group can still be killed by its id.
  for (;;) {
    siginfo_t info{};
    const int looked = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked == 0 && info.si_pid == pid_) {
      status_ = status_of(info);
      break;
    }
    if (looked < 0 && errno != EINTR) break;
    if (Clock::now() >= until || flood_ != Flood::none) break;
    const struct timespec pause { 0, 2'000'000 };
    ::nanosleep(&pause, nullptr);
  }
  end_group();
  return status_;
}

}  // namespace lanternfold::doctor
