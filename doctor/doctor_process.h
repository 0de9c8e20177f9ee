// The doctor's live check: a configured command started as an AI app starts it, with pipes on
// its standard streams and every wait bounded, on the calling thread alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace lanternfold::doctor {

// Name to value: exactly what the child gets, nothing of this process's own environment.
using Environment = std::map<std::string, std::string>;

// One child with its standard input, output and error on pipes. No shell is involved: the
// program file is run directly with no arguments. Move-only; kills and reaps a child that
// still runs when destroyed.
class LiveProcess {
 public:
  // Starts `program` with `environment`, signals at their defaults and none blocked. Nothing
  // started when the system refused; `error` then holds its errno.
  static std::optional<LiveProcess> start(const std::string& program,
                                          const Environment& environment, int& error);

  LiveProcess(LiveProcess&& other) noexcept;
  LiveProcess& operator=(LiveProcess&&) = delete;
  LiveProcess(const LiveProcess&) = delete;
  ~LiveProcess();

  // Writes `line` and a line feed to standard input. False when the child stopped reading.
  bool send_line(const std::string& line);

  // The next line of standard output, waiting at most `wait`; nothing when the output ended
  // or the wait passed. Standard error is collected meanwhile.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);

  // Closes standard input and waits at most `wait` for both outputs to end and the child to
  // exit; a child still running then is killed. Its exit status (128 + signal when one ended
  // it), or nothing when it had to be killed.
  std::optional<int> finish(std::chrono::milliseconds wait);

  // Everything written on standard error so far.
  const std::string& standard_error() const { return err_text_; }

 private:
  LiveProcess() = default;
  // Reads what is there on both outputs until `until`, or until a line is complete when
  // `for_line`. False when nothing more will come before `until`.
  bool pump(std::chrono::steady_clock::time_point until, bool for_line);

  pid_t pid_ = -1;
  std::optional<int> status_;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
  std::string out_text_;
  std::string err_text_;
};

}  // namespace lanternfold::doctor
