// Starts a program the way odd launchers do, for the process tests: some signals ignored (as
// nohup leaves SIGHUP), standard streams non-blocking, the address space limited.
//   lanternfold-test-launcher [--ignore N]... [--nonblocking FD]... [--address-space BYTES]
//                             -- PROGRAM [ARG]...
// Exits 126 when it cannot set things up as asked, 127 when PROGRAM cannot be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int next = 1;
  for (; next + 1 < argc && std::strcmp(argv[next], "--") != 0; next += 2) {
    const char* option = argv[next];
    const long long value = std::strtoll(argv[next + 1], nullptr, 10);
    if (std::strcmp(option, "--ignore") == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      if (sigaction(static_cast<int>(value), &ignore, nullptr) != 0) return 126;
    } else if (std::strcmp(option, "--nonblocking") == 0) {
      const int fd = static_cast<int>(value);
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 126;
    } else if (std::strcmp(option, "--address-space") == 0) {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) return 126;
    } else {
      return 126;
    }
  }
  if (next + 1 >= argc || std::strcmp(argv[next], "--") != 0) return 126;
  execv(argv[next + 1], argv + next + 1);
  return 127;
}
