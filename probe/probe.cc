// lanternfold-workspace-probe: plays bridges against the running workspace of one HOME and tells
// where its side of the exchange departs from what bridges rely on. Asks only calls that change
// nothing, so it is safe against a real workspace.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "doctor/report.h"
#include "probe/probe_checks.h"

int main(int argc, char** argv) {
  namespace probe = lanternfold::probe;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::cout << probe::kUsage;
    return 0;
  }
  const auto usage_error = [](const std::string& problem) {
    std::cerr << probe::kProgram << ": " << problem << "\n" << probe::kUsage;
    return 2;
  };
  probe::Options options;
  if (std::optional<std::string> problem = probe::parse_arguments(arguments, options)) {
    return usage_error(*problem);
  }
  // Root is given up before any file is read or any request left.
  std::vector<probe::Check> checks;
  std::string user_home;
  if (::geteuid() == 0 && !options.user && !probe::is_roots_own(options.home)) {
    return usage_error(
        "Run as root, the probe needs --user NAME: it plays that user's bridges, never root's "
        "in another user's folders.");
  }
  if (options.user) {
    probe::Check note;
    if (std::optional<std::string> problem = probe::become_user(*options.user, note, user_home)) {
      return usage_error(*problem);
    }
    if (!note.id.empty()) checks.push_back(note);
  }
  std::string key;
  if (std::optional<std::string> problem = probe::read_key(options.key_file, key)) {
    return usage_error(*problem);
  }
  probe::ProbeTimes times = probe::times_for(options);
  if (const char* waits = std::getenv(probe::kTestWaitsVariable)) {
    if (std::optional<std::string> problem = probe::apply_test_waits(waits, times)) {
      return usage_error(std::string(probe::kTestWaitsVariable) + " " + *problem + ".");
    }
  }
  // The HOME to probe: --home, else the named user's own when root became that user, else $HOME.
  std::string home;
  if (options.home) {
    home = *options.home;
  } else if (!checks.empty() && !user_home.empty()) {
    home = user_home;
  } else if (const char* own = std::getenv("HOME")) {
    home = own;
  }
  if (home.empty() || home[0] != '/') {
    return usage_error("There is no usable HOME; give the HOME the workspace serves with --home.");
  }
  // A workspace that stops reading must not end the probe; the write just fails.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<probe::Check> found = probe::run_probe(home, key, times);
  checks.insert(checks.end(), found.begin(), found.end());
  std::cout << (options.json ? lanternfold::doctor::json_report(checks)
                             : lanternfold::doctor::text_report(checks, probe::kProgram));
  std::cout.flush();
  return lanternfold::doctor::exit_status(checks);
}
