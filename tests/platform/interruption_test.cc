// Catching the signals that end a call, for one wait only. Dispositions belong to the whole
// process, so every case runs in a forked child.
#include "platform/interruption.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/backend.h"

namespace lanternfold::platform {
namespace {

// Runs `body` in a forked child and returns its raw wait status.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // SIGQUIT and SIGXCPU end with a core by default; none is wanted from a test.
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

void set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

struct sigaction disposition(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current;
}

bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool killed_by(int status, int signal) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TEST(InterruptionTest, CatchesOnlyTheSignalsNotIgnoredAtStartAndOnlyWhileItLives) {
  const int status = in_child([] {
    set_disposition(SIGHUP, SIG_IGN);  // as nohup leaves it
    note_start_dispositions();
    {
      InterruptionGuard guard;
      for (int signal : {SIGTERM, SIGINT}) {
        const struct sigaction caught = disposition(signal);
        if (caught.sa_handler == SIG_DFL || caught.sa_handler == SIG_IGN) return 10 + signal;
        // No automatic restart, so that a signal cuts the wait's pause short.
        if ((caught.sa_flags & SA_RESTART) != 0) return 50 + signal;
      }
      if (disposition(SIGHUP).sa_handler != SIG_IGN) return 3;
      if (guard.caught() != 0) return 4;
      ::raise(SIGHUP);  // still ignored
      if (guard.caught() != 0) return 5;
    }
    if (disposition(SIGHUP).sa_handler != SIG_IGN) return 6;
    // After the guard, a signal ends the process at once, as its default action does.
    ::raise(SIGTERM);
    return 7;
  });
  EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
}

TEST(InterruptionTest, TheHandlersAreSetOnceForEveryLaterGuard) {
  const int status = in_child([] {
    note_start_dispositions();
    { InterruptionGuard first; }
    const auto installed = disposition(SIGTERM).sa_handler;
    if (installed == SIG_DFL || installed == SIG_IGN) return 1;
    InterruptionGuard second;
    if (disposition(SIGTERM).sa_handler != installed) return 2;
    ::raise(SIGINT);
    return second.caught() == SIGINT ? 0 : 3;
  });
  // The signal the second guard caught and nobody acted on ends the process as it goes.
  EXPECT_TRUE(killed_by(status, SIGINT)) << status;
}

TEST(InterruptionTest, WithoutTheStartNoteNothingIsInstalled) {
  const int status = in_child([] {
    InterruptionGuard guard;
    return disposition(SIGTERM).sa_handler == SIG_DFL ? 0 : 1;
  });
  EXPECT_TRUE(exited_with(status, 0)) << status;
}

// Every signal of the system's list, so that one left out of it, or a fault signal let in,
// shows here.
std::vector<int> ending_signals() {
  int count = 0;
  const int* signals = backend::ending_signals(count);
  return std::vector<int>(signals, signals + count);
}

TEST(InterruptionTest, EverySignalThatWouldEndTheProcessIsCaughtButNoFaultSignal) {
  const std::vector<int> listed = ending_signals();
  const auto has = [&listed](int signal) {
    return std::find(listed.begin(), listed.end(), signal) != listed.end();
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGXFSZ}) {
    EXPECT_TRUE(has(signal)) << signal;
  }
#ifdef __linux__
  for (const int signal : {SIGPOLL, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    EXPECT_TRUE(has(signal)) << signal;
  }
#endif
  // Faults keep their default (a core for the crash report), and SIGPIPE is the bridge's to
  // ignore; the others do not end a process.
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE,
                           SIGCHLD, SIGCONT, SIGWINCH, SIGURG, SIGKILL, SIGSTOP}) {
    EXPECT_FALSE(has(signal)) << signal;
  }
  // As they were before the guard: the default, or a sanitizer's own crash handler.
  const int status = in_child([] {
    const auto segv_before = disposition(SIGSEGV).sa_handler;
    const auto abrt_before = disposition(SIGABRT).sa_handler;
    note_start_dispositions();
    InterruptionGuard guard;
    return disposition(SIGSEGV).sa_handler == segv_before &&
                   disposition(SIGABRT).sa_handler == abrt_before
               ? 0
               : 1;
  });
  EXPECT_TRUE(exited_with(status, 0)) << status;
}

TEST(InterruptionTest, ACaughtSignalIsHeldForTheWaiterThenEndsTheProcessAsItWouldHave) {
  for (int signal : ending_signals()) {
    SCOPED_TRACE(signal);
    // The waiter acts on it: it tidies up (exit code 7 is never reached) and ends by it.
    int status = in_child([signal]() -> int {
      note_start_dispositions();
      InterruptionGuard guard;
      ::raise(signal);
      if (guard.caught() != signal) return 1;
      end_by_signal(guard.caught());
    });
    EXPECT_TRUE(killed_by(status, signal)) << status;

    // The waiter finished before it looked: the signal is not lost when the guard ends.
    status = in_child([signal] {
      note_start_dispositions();
      {
        InterruptionGuard guard;
        ::raise(signal);
      }
      return 7;
    });
    EXPECT_TRUE(killed_by(status, signal)) << status;
  }
}

TEST(InterruptionTest, EndBySignalOverridesAHandlerAndABlock) {
  const int status = in_child([]() -> int {
    set_disposition(SIGTERM, [](int) {});
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    end_by_signal(SIGTERM);
  });
  EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
}

}  // namespace
}  // namespace lanternfold::platform
