// The real bridge binary as a child process, fed and read through pipes, for the tests that
// attack it from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternfold::testing {

// The environment of this process with some variables replaced (a value) or removed (nothing).
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    if (changes.count(name) == 0) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

class BridgeChild {
 public:
  struct Ending {
    std::vector<std::string> lines;  // replies not yet collected by exchange()
    bool exited_cleanly = false;     // exit status 0, no signal
    std::string standard_error;
  };

  // Starts the bridge with `environment`; its standard error goes to `error_file`.
  BridgeChild(const std::vector<std::string>& environment, std::filesystem::path error_file)
      : error_file_(std::move(error_file)) {
    // A bridge that dies mid-write must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    platform::UniqueFd child_in(to_child[0]);
    input_.reset(to_child[1]);
    if (::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    output_.reset(from_child[0]);
    platform::UniqueFd child_out(from_child[1]);
    platform::UniqueFd child_err(
        ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!child_err) throw std::runtime_error(std::strerror(errno));

    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(LANTERNFOLD_BRIDGE_BINARY), nullptr};

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::strerror(errno));
    if (pid_ == 0) {
      if (::dup2(child_in.get(), 0) < 0 || ::dup2(child_out.get(), 1) < 0 ||
          ::dup2(child_err.get(), 2) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  BridgeChild(const BridgeChild&) = delete;
  BridgeChild& operator=(const BridgeChild&) = delete;
  ~BridgeChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    join_writer();
  }

  pid_t pid() const { return pid_; }

  // Starts writing `input` from a helper thread, so that replies the test has not read yet
  // never stall the writer (nor the bridge, whose own writes would fill the other pipe).
  void send(std::string input, bool then_end_input = false) {
    join_writer();
    to_write_ = std::move(input);
    writer_ = std::thread([this, then_end_input] {
      write_all(to_write_);
      if (then_end_input) input_.reset();
    });
  }

  // The next `count` reply lines, or fewer when the output ends first.
  std::vector<std::string> collect(std::size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
      std::optional<std::string> line = next_line();
      if (!line) break;
      lines.push_back(std::move(*line));
    }
    return lines;
  }

  std::vector<std::string> exchange(std::string input, std::size_t count) {
    send(std::move(input));
    std::vector<std::string> lines = collect(count);
    join_writer();
    return lines;
  }

  // Ends the input, collects whatever is left and waits for the exit.
  Ending finish() {
    send("", /*then_end_input=*/true);
    Ending ending;
    while (std::optional<std::string> line = next_line()) ending.lines.push_back(std::move(*line));
    if (!pending_.empty()) ending.lines.push_back(std::exchange(pending_, ""));
    join_writer();
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      ending.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      pid_ = -1;
    }
    std::ifstream error(error_file_, std::ios::binary);
    ending.standard_error.assign(std::istreambuf_iterator<char>(error), {});
    return ending;
  }

 private:
  void join_writer() {
    if (writer_.joinable()) writer_.join();
  }

  void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t written = ::write(input_.get(), text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // the bridge is gone; the reader sees that as the end
      done += static_cast<std::size_t>(written);
    }
  }

  std::optional<std::string> next_line() {
    while (true) {
      std::size_t end = pending_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = pending_.size();
      char buffer[65536];
      ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::filesystem::path error_file_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  pid_t pid_ = -1;
  std::thread writer_;
  std::string to_write_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

// Peak resident memory of a running process in KiB, from /proc; nothing if unreadable.
inline std::optional<long> peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace lanternfold::testing
