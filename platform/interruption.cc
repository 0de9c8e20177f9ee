#include "platform/interruption.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>

namespace lanternfold::platform {

namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// Process-wide by nature: dispositions belong to the process, not to any one caller.
bool g_noted = false;
std::array<bool, kSignals.size()> g_ignored_at_start{};
std::array<bool, kSignals.size()> g_installed{};
std::array<struct sigaction, kSignals.size()> g_previous{};
volatile std::sig_atomic_t g_caught = 0;

extern "C" void note_caught(int signal) {
  g_caught = signal;
}

}  // namespace

void note_start_dispositions() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction current {};
    g_ignored_at_start[i] =
        sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }
  g_noted = true;
}

InterruptionGuard::InterruptionGuard() noexcept {
  g_caught = 0;
  if (!g_noted) return;
  struct sigaction action {};
  action.sa_handler = note_caught;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal must cut the wait's pause short rather than sleep it out.
  action.sa_flags = 0;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    g_installed[i] = !g_ignored_at_start[i] && sigaction(kSignals[i], &action, &g_previous[i]) == 0;
  }
}

InterruptionGuard::~InterruptionGuard() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
  // Caught too late for the waiter to act on (its answer came at the same moment): the
  // process still gets it as it would have without the guard.
  const int signal = g_caught;
  g_caught = 0;
  if (signal != 0) raise(signal);
}

int InterruptionGuard::caught() const noexcept {
  return g_caught;
}

void end_by_signal(int signal) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  // Only reached for a signal whose default action does not end the process.
  _exit(128 + signal);
}

}  // namespace lanternfold::platform
