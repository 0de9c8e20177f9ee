// The kit's own promises that the other tests lean on without checking: what a child starts
// with, that a silent child never kills the test, and that a nobody child never returns.
#include "tests/support/kit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lanternfold::test {
namespace {

// Sets one signal's disposition for the life of the object.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    old_ = ::signal(signal, handler);
  }
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;
  ~ScopedDisposition() { ::signal(signal_, old_); }

 private:
  int signal_;
  void (*old_)(int);
};

std::string line_starting(const std::string& text, const std::string& start) {
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    if (text.compare(at, start.size(), start) == 0) return text.substr(at, end - at);
  }
  return "";
}

TEST(ChildProcess, StartsWithDefaultSignalsNoneBlockedAndOnlyItsEnvironment) {
  // What the test process does to itself must not reach the child.
  ScopedDisposition ignored(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  ScopedEnv stray("LANTERNFOLD_KIT_STRAY", "inherited by accident");
  ChildProcess status("/bin/cat", {"/proc/self/status"}, {});
  ChildProcess env("/usr/bin/env", {}, {{"HOME", "/nowhere"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  const ChildEnding seen = status.finish();
  EXPECT_EQ(line_starting(seen.out, "SigIgn:"), "SigIgn:\t0000000000000000");
  EXPECT_EQ(line_starting(seen.out, "SigBlk:"), "SigBlk:\t0000000000000000");
  std::string expected = "HOME=/nowhere\n";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) expected += std::string(name) + "=" + value + "\n";
  }
  EXPECT_EQ(env.finish().out, expected);
}

TEST(ChildProcess, AChildThatStopsReadingNeverKillsTheTest) {
  ScopedDisposition default_action(SIGPIPE, SIG_DFL);
  ChildProcess child("/bin/true", {}, {});
  child.send(std::string(4 * 1024 * 1024, 'x'));  // far more than a pipe holds
  child.send("and more");
  const ChildEnding ending = child.finish();
  EXPECT_EQ(ending.status, 0);
}

TEST(ChildProcess, LinesComeAsWrittenAndAWaitEndsEmptyHanded) {
  ChildProcess cat("/bin/cat", {}, {});
  EXPECT_EQ(cat.read_line(std::chrono::milliseconds(20)), std::nullopt);
  cat.send("one\r\ntw");
  cat.send("o\nunended");
  EXPECT_EQ(cat.read_lines(2), (std::vector<std::string>{"one\r", "two"}));
  const ChildEnding ending = cat.finish();
  EXPECT_EQ(ending.out, "unended");
  EXPECT_EQ(ending.status, 0);
}

TEST(ChildProcess, StatusSaysWhichSignalEndedTheChild) {
  ChildProcess cat("/bin/cat", {}, {});
  ASSERT_TRUE(cat.signal(SIGTERM));
  EXPECT_EQ(cat.finish().status, 128 + SIGTERM);
}

TEST(RunAsNobody, TheChildRunsAsNobodyAndAlwaysEndsThere) {
  if (!is_root()) GTEST_SKIP() << "dropping to another user needs root";
  const pid_t test_process = ::getpid();
  EXPECT_EQ(run_as_nobody([] { return ::getuid() == 65534 && ::getgid() == 65534 ? 7 : 1; }), 7);
  EXPECT_EQ(run_as_nobody([]() -> int { throw std::runtime_error("escapes the body"); }),
            kBodyThrew);
  EXPECT_EQ(run_as_nobody([]() -> int { throw 5; }), kBodyThrew);
  // Only the test process itself gets here, still as root.
  EXPECT_EQ(::getpid(), test_process);
  EXPECT_EQ(::geteuid(), 0u);
}

}  // namespace
}  // namespace lanternfold::test
