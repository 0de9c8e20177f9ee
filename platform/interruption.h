// Signals that end the process caught for the length of one wait, so that the waiter can tidy
// up before the process ends as it would have. Which signals: every one whose default action
// ends the process, fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT)
// and SIGPIPE aside, as the backend lists them per system.
#pragma once

namespace lanternfold::platform {

// Notes which of those signals the process was started with ignored (a launcher
// such as nohup may have set that). Call once, first thing in main; before it is called no
// guard installs anything, so code that never opts in keeps its signals as they are.
void note_start_dispositions();

// While it lives, each of those signals that was not ignored at start only
// records that it arrived, and cuts a blocking call short (no automatic restart). The first
// guard installs the handler for the rest of the process; while no guard lives, a signal ends
// the process as its default action would, and one caught and not acted on ends it when the
// guard goes, so it is never lost. One guard at a time; never throws.
class InterruptionGuard {
 public:
  InterruptionGuard() noexcept;
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;
  ~InterruptionGuard();

  // The signal caught since the guard was set, or 0 when none was.
  int caught() const noexcept;
};

// Ends the process with `signal` as if nothing had caught it: its default action restored,
// unblocked and raised. Does not return.
[[noreturn]] void end_by_signal(int signal) noexcept;

}  // namespace lanternfold::platform
