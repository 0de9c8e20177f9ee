#include "platform/interruption.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>

#include "platform/backend.h"

namespace lanternfold::platform {

namespace {

// Enough for every system's list: the fixed signals and the real-time ones.
constexpr std::size_t kMostSignals = 128;

// Process-wide by nature: dispositions belong to the process, not to any one caller.
struct Disposition {
  int signal = 0;
  bool ignored_at_start = false;
  bool installed = false;
  struct sigaction previous {};
};
bool g_noted = false;
bool g_installed = false;
std::array<Disposition, kMostSignals> g_signals{};
std::size_t g_count = 0;
volatile std::sig_atomic_t g_caught = 0;
volatile std::sig_atomic_t g_guarding = 0;

// Installed once and kept: a signal is held for the waiter while a guard lives, and ends the
// process as its default action would have at any other time.
extern "C" void note_caught(int signal) {
  if (g_guarding != 0) {
    g_caught = signal;
    return;
  }
  end_by_signal(signal);
}

// Setting and restoring dozens of dispositions around every wait would cost more system calls
// than the wait's own work; they are set once, at the first guard.
void install_once() {
  if (g_installed) return;
  g_installed = true;
  struct sigaction action {};
  action.sa_handler = note_caught;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal must cut the wait's pause short rather than sleep it out.
  action.sa_flags = 0;
  for (std::size_t i = 0; i < g_count; ++i) {
    Disposition& entry = g_signals[i];
    entry.installed =
        !entry.ignored_at_start && sigaction(entry.signal, &action, &entry.previous) == 0;
  }
}

}  // namespace

void note_start_dispositions() {
  int count = 0;
  const int* signals = backend::ending_signals(count);
  g_count = 0;
  for (int i = 0; i < count && g_count < kMostSignals; ++i) {
    Disposition& entry = g_signals[g_count++];
    entry.signal = signals[i];
    struct sigaction current {};
    entry.ignored_at_start =
        sigaction(signals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }
  g_noted = true;
}

InterruptionGuard::InterruptionGuard() noexcept {
  g_caught = 0;
  if (!g_noted) return;
  install_once();
  g_guarding = 1;
}

InterruptionGuard::~InterruptionGuard() {
  g_guarding = 0;
  // Caught too late for the waiter to act on (its answer came at the same moment): the
  // process still gets it as it would have without the guard.
  const int signal = g_caught;
  g_caught = 0;
  if (signal != 0) end_by_signal(signal);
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
