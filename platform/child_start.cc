#include "platform/child_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace lanternfold::platform {
namespace {

// The highest signal number either system uses; numbers a system lacks are refused harmlessly.
constexpr int kLastSignal = 64;

// A pipe whose ends close on exec and lie above the standard streams, so that no other child
// inherits them and a process started with a stream closed cannot mistake one for it.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  UniqueFd first(ends[0]), second(ends[1]);
  read_end.reset(::fcntl(first.get(), F_DUPFD_CLOEXEC, 3));
  write_end.reset(::fcntl(second.get(), F_DUPFD_CLOEXEC, 3));
  return read_end && write_end;
}

// In the child, after fork: only async-signal-safe calls until exec. Every disposition goes
// back to its default (an ignored SIGPIPE would survive exec, and so would the ignored internal
// signals that posix_spawn leaves on some systems) and no signal stays blocked.
[[noreturn]] void become_program(const char* program, char* const argv[], char* const envp[],
                                 int in, int out, int err, int report, bool own_group) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int number = 1; number <= kLastSignal; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if ((own_group && ::setpgid(0, 0) != 0) || ::dup2(in, STDIN_FILENO) != STDIN_FILENO ||
      ::dup2(out, STDOUT_FILENO) != STDOUT_FILENO || ::dup2(err, STDERR_FILENO) != STDERR_FILENO) {
    error = errno;
  } else {
    ::execve(program, argv, envp);
    error = errno;
  }
  // The parent reads this from the report pipe, which exec would have closed.
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::optional<StartedChild> start_child(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment, bool own_group,
                                        int& error) {
  StartedChild child;
  UniqueFd child_in, child_out, child_err, report_read, report_write;
  if (!make_pipe(child_in, child.in) || !make_pipe(child.out, child_out) ||
      !make_pipe(child.err, child_err) || !make_pipe(report_read, report_write)) {
    error = errno;
    return std::nullopt;
  }
  // Everything the child needs is built before fork: after it, the child may not allocate.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> envp_text = environment;
  std::vector<char*> argv, envp;
  for (std::string& entry : argv_text) argv.push_back(entry.data());
  argv.push_back(nullptr);
  for (std::string& entry : envp_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    return std::nullopt;
  }
  if (pid == 0) {
    become_program(argv[0], argv.data(), envp.data(), child_in.get(), child_out.get(),
                   child_err.get(), report_write.get(), own_group);
  }
  // Also here, so that the group exists before anyone signals it, whichever runs first.
  if (own_group) ::setpgid(pid, pid);
  report_write.reset();
  int reported = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &reported, sizeof reported);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = got == static_cast<ssize_t>(sizeof reported) ? reported : EIO;
    return std::nullopt;
  }
  child.pid = pid;
  error = 0;
  return child;
}

}  // namespace lanternfold::platform
