// The Linux-only part of the test kit: what needs mount(2), /proc or Linux file systems. Only
// Linux builds compile it; tests that include it are Linux-only tests.
//
//   SmallVolume volume("size=2m");   a tmpfs over a fresh folder (root only), unmounted after
//   volume.fill_until(bytes_left);   leaves exactly that much room for ordinary users
//   peak_resident_kib(pid)           a process's peak memory
//   run_with_failing_call({__NR_flock, EOPNOTSUPP}, [] { ...; return 0; })
//                                    a forked child in which one system call fails so
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/kit.h"

namespace lanternfold::test {

// A real, tiny file system for tests that need a full disk: a tmpfs mounted over a fresh
// folder for the life of the object (root only; is_mounted() says whether it worked).
class SmallVolume {
 public:
  // `options` as for mount -o, for example "size=2m" or "size=2m,nr_inodes=4".
  explicit SmallVolume(const std::string& options = "size=2m");
  // The same over an existing folder, which reappears as it was once the volume goes.
  SmallVolume(const std::filesystem::path& over, const std::string& options);
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume();

  bool is_mounted() const { return mounted_; }
  int mount_error() const { return error_; }  // errno of the failed mount
  const std::filesystem::path& path() const { return path_; }

  // Bytes an unprivileged process may still use, as the code under test reckons it.
  std::uintmax_t available() const;

  // Takes space with a filler file ("filler-N") until exactly `left` bytes remain (a
  // multiple of the block size); false when the volume cannot be brought there.
  bool fill_until(std::uintmax_t left);

 private:
  void mount(const std::string& options);

  std::optional<TempDir> folder_;
  std::filesystem::path path_;
  bool mounted_ = false;
  int error_ = 0;
  int fillers_ = 0;
};

// One system call made to fail, as a volume or a sandbox makes it fail, by a seccomp filter.
struct FailingCall {
  long call;                 // the system call's number (__NR_...)
  int error;                 // the errno it fails with
  int argument = -1;         // when 0 to 5: only calls whose argument of that number...
  std::uint32_t equals = 0;  // ...has this low 32-bit word (flags, say)
};

// Runs `body` in a forked child in which `failing` fails every time and nothing else changes,
// and gives its exit code (-1 when it did not exit, 126 when the filter could not be set).
// Output is flushed first, so nothing buffered is written twice.
int run_with_failing_call(const FailingCall& failing, const std::function<int()>& body);

// Peak resident memory of a running process in KiB; nothing when unreadable.
std::optional<long> peak_resident_kib(pid_t pid);

}  // namespace lanternfold::test
