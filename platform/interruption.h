// Signals that end the process (SIGTERM, SIGINT, SIGHUP) caught for the length of one wait,
// so that the waiter can tidy up before the process ends as it would have.
#pragma once

namespace lanternfold::platform {

// Notes which of SIGTERM, SIGINT and SIGHUP the process was started with ignored (a launcher
// such as nohup may have set that). Call once, first thing in main; before it is called no
// guard installs anything, so code that never opts in keeps its signals as they are.
void note_start_dispositions();

// While it lives, each of SIGTERM, SIGINT and SIGHUP that was not ignored at start only
// records that it arrived, and cuts a blocking call short (no automatic restart). On the
// way out it puts the dispositions back; a signal caught and not acted on is then raised
// again, so it is never lost. One guard at a time; never throws.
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
