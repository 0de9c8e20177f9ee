#include <signal.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// The signals whose default action is to end the process (with or without a core), fault
// signals and SIGPIPE aside. SIGIO, SIGURG, SIGWINCH, SIGINFO and SIGCHLD are discarded by
// default; macOS has no real-time signals.
constexpr int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGEMT,  SIGUSR1, SIGUSR2,
                            SIGALRM, SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

}  // namespace

const int* ending_signals(int& count) noexcept {
  count = static_cast<int>(sizeof kSignals / sizeof kSignals[0]);
  return kSignals;
}

}  // namespace lanternfold::platform::backend
