#include <signal.h>

#include "platform/backend.h"

namespace lanternfold::platform::backend {

namespace {

// The signals whose default action is to end the process (with or without a core), fault
// signals and SIGPIPE aside. The real-time signals follow from SIGRTMIN, which glibc sets
// above the ones it keeps for itself.
constexpr int kFixed[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM, SIGTERM,
                          SIGSTKFLT, SIGPOLL, SIGPWR,  SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

struct SignalList {
  int signals[128] = {};
  int count = 0;
};

SignalList make_list() {
  SignalList list;
  for (const int signal : kFixed) list.signals[list.count++] = signal;
  for (int signal = SIGRTMIN; signal <= SIGRTMAX && list.count < 128; ++signal) {
    list.signals[list.count++] = signal;
  }
  return list;
}

}  // namespace

const int* ending_signals(int& count) noexcept {
  static const SignalList list = make_list();
  count = list.count;
  return list.signals;
}

}  // namespace lanternfold::platform::backend
