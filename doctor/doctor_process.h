// The doctor's live check: a configured command started as an AI app starts it, with pipes on
// its standard streams, every wait and every stream bounded, on the calling thread alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace lanternfold::doctor {

// Name to value: exactly what the child gets, nothing of this process's own environment.
using Environment = std::map<std::string, std::string>;

// The most read from each of a started command's output streams.
inline constexpr std::size_t kLiveStreamLimit = 1024 * 1024;

// One child with its standard input, output and error on pipes, in a process group of its own.
// No shell is involved: the program file is run directly with no arguments. Move-only; when
// finished or destroyed, its whole process group is killed, so nothing it started lives on.
class LiveProcess {
 public:
  // Which output stream passed kLiveStreamLimit; reading stops there.
  enum class Flood { none, standard_output, standard_error };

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

  // The next line of standard output, waiting at most `wait`; nothing when the output ended,
  // a stream flooded or the wait passed. Standard error is collected meanwhile.
  std::optional<std::string> read_line(std::chrono::milliseconds wait);

  // Closes standard input, waits at most `wait` for both outputs to end and the child to exit,
  // then kills its process group. Its exit status (128 + signal when one ended it), or nothing
  // when it was still running.
  std::optional<int> finish(std::chrono::milliseconds wait);

  // Everything written on standard error so far, at most kLiveStreamLimit bytes.
  const std::string& standard_error() const { return err_text_; }

  Flood flood() const { return flood_; }

 private:
  LiveProcess() = default;
  // Reads what is there on both outputs until `until`, or until a line is complete when
  // `for_line`. False when nothing more will come before `until`.
  bool pump(std::chrono::steady_clock::time_point until, bool for_line);
  // Kills the process group and reaps the child, once.
  void end_group();

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool reaped_ = false;
  Flood flood_ = Flood::none;
  std::size_t out_read_ = 0;
  platform::UniqueFd in_;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
  std::string out_text_;
  std::string err_text_;
};

}  // namespace lanternfold::doctor
