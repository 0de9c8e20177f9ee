/*
 * Gives tests a small tmpfs that can be filled to an exact number of free bytes, a reading of a
 * process's peak memory, and a forked child in which one system call fails. The volume's mount
 * result is kept in the object and decides whether the destructor unmounts. For the failing call,
 * the parent forks, the child installs a seccomp filter on itself and only then runs the body, and
 * the exit code travels back through waitpid. A filter cannot be taken off again, so it must never
 * be set in the test process itself.
 */
#include "tests/support/linux_kit.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <vector>

namespace lanternfold::test {

namespace fs = std::filesystem;

SmallVolume::SmallVolume(const std::string& options) : folder_(std::in_place) {
  path_ = folder_->path();
  mount(options);
}

SmallVolume::SmallVolume(const fs::path& over, const std::string& options) : path_(over) {
  mount(options);
}

void SmallVolume::mount(const std::string& options) {
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  error_ = mounted_ ? 0 : errno;
}

SmallVolume::~SmallVolume() {
  // A plain unmount fails while a file in the volume is still open; the lazy one detaches it
  // anyway. This runs before folder_ is destroyed, so the folder is no longer a mount point when
  // it is removed.
  if (mounted_ && ::umount(path_.c_str()) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

std::uintmax_t SmallVolume::available() const {
  struct statvfs volume {};
  if (::statvfs(path_.c_str(), &volume) != 0) return 0;
  return static_cast<std::uintmax_t>(volume.f_bavail) * volume.f_frsize;
}

// Writes whole 4096-byte blocks: with 2097152 bytes free and `left` 8192, 510 of them. A `left`
// that is no multiple overshoots, which the last comparison reports as false.
bool SmallVolume::fill_until(std::uintmax_t left) {
  const std::uintmax_t now = available();
  if (now < left) return false;
  std::ofstream filler(path_ / ("filler-" + std::to_string(fillers_++)), std::ios::binary);
  const std::string block(4096, 'f');
  for (std::uintmax_t written = 0; written < now - left; written += block.size()) {
    filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // Closing flushes the stream's buffer, so that the count below sees every block.
  filler.close();
  return available() == left;
}

std::optional<long> peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
// Zero makes set_filter refuse, so the child exits with kFilterNotSet without running the body.
constexpr std::uint32_t kArchitecture = 0;
#endif

constexpr int kFilterNotSet = 126;

sock_filter statement(std::uint16_t code, std::uint32_t value) {
  return sock_filter{code, 0, 0, value};
}

// Jumps to the next instruction when the loaded word equals `value`, else to the final "allow".
sock_filter jump_unless(std::uint32_t value, std::uint8_t to_allow) {
  return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, to_allow, value};
}

bool set_filter(const FailingCall& failing) {
  if (kArchitecture == 0) return false;
  // Built back to front in thought: every test that fails jumps over what is left to "allow".
  std::vector<sock_filter> program;
  const bool by_argument = failing.argument >= 0 && failing.argument < 6;
  const std::uint8_t tests_left = by_argument ? 3 : 2;
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Jumps count from the following instruction. With an argument test the program has 8
  // instructions and "allow" is number 7: from 1 the jump is 5, from 3 it is 3, from 5 it is 1.
  program.push_back(jump_unless(kArchitecture, static_cast<std::uint8_t>(2 * tests_left - 1)));
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  program.push_back(jump_unless(static_cast<std::uint32_t>(failing.call),
                                static_cast<std::uint8_t>(2 * tests_left - 3)));
  if (by_argument) {
    // The low word of the argument: seccomp_data holds them little-endian here.
    program.push_back(
        statement(BPF_LD | BPF_W | BPF_ABS,
                  static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * failing.argument)));
    program.push_back(jump_unless(failing.equals, 1));
  }
  program.push_back(statement(
      BPF_RET | BPF_K,
      SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(failing.error) & SECCOMP_RET_DATA)));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without no_new_privs, the kernel accepts a filter only from a privileged process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int run_with_failing_call(const FailingCall& failing, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    int code = kFilterNotSet;
    if (set_filter(failing)) {
      try {
        code = body();
      } catch (...) {
        code = 125;
      }
    }
    // _exit does not flush stdio, so the body's buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lanternfold::test
