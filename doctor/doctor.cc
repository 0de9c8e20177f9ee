// lanternfold-doctor: tells why an AI app cannot reach Lanternfold and what to do, changing
// nothing (a --call aside, which leaves one request as any bridge does).
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "agents/mailbox/utf8_text.h"
#include "doctor/as_user.h"
#include "doctor/doctor_checks.h"
#include "doctor/wording.h"
#include "platform/installation.h"

extern char** environ;

namespace {

namespace doctor = lanternfold::doctor;

int report(const doctor::Options& options, const std::vector<doctor::Check>& checks) {
  std::cout << (options.json ? doctor::json_report(checks)
                             : doctor::text_report(checks, doctor::kProgramName));
  std::cout.flush();
  return doctor::exit_status(checks);
}

int usage_error(const std::string& problem) {
  std::cerr << doctor::kProgramName << ": " << lanternfold::agents::printable_text(problem) << "\n"
            << doctor::kUsage;
  return 2;
}

// The doctor's own environment, as the user's AI apps would have it: run as root for a user,
// that user's HOME, USER, LOGNAME and SHELL instead of root's.
doctor::Environment environment_for(const doctor::UserEntry& user, bool as_root) {
  doctor::Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string pair = *entry;
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      environment.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
  }
  if (as_root) {
    if (!user.home.empty()) environment["HOME"] = user.home;
    environment["USER"] = user.name;
    environment["LOGNAME"] = user.name;
    if (!user.shell.empty()) environment["SHELL"] = user.shell;
  }
  return environment;
}

std::vector<doctor::Check> checks_for(const doctor::Options& options, const doctor::UserEntry& user,
                                      bool as_root) {
  std::vector<doctor::Check> checks;
  const std::string who = user.name + " (uid " + std::to_string(user.uid) + ")";
  if (as_root) {
    // Before any file is opened or anything started: nothing is judged or run as root.
    if (const std::optional<std::string> failure = doctor::become_user(user)) {
      doctor::add_problem(
          checks, "doctor.user",
          "Run as root, the doctor could not become " + who + ": " + *failure +
              ". Nothing was read or started.",
          std::string("Run ") + doctor::kProgramName + " as " + user.name + ", without sudo.");
      return checks;
    }
    doctor::add_note(
        checks, "doctor.user",
        "Run as root: gave up root and checked as " + who + ", as that user's AI apps run.");
  }
  doctor::Surroundings surroundings;
  surroundings.environment = environment_for(user, as_root);
  surroundings.user = ::geteuid();
  // Installed side by side, the doctor without --config tries the bridge beside it.
  surroundings.bridge_beside = lanternfold::platform::file_beside_executable(doctor::kBridgeName);
  if (!surroundings.bridge_beside) {
    surroundings.bridge_beside = lanternfold::platform::file_beside_executable(
        std::string("../bridge/") + doctor::kBridgeName);
  }
  const std::vector<doctor::Check> found = doctor::run_checks(options, surroundings);
  checks.insert(checks.end(), found.begin(), found.end());
  return checks;
}

}  // namespace

int main(int argc, char** argv) {
  // A bridge that stops reading must not end the doctor; the write just fails.
  std::signal(SIGPIPE, SIG_IGN);
  doctor::Options options;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::cout << doctor::kUsage;
    return 0;
  }
  if (std::optional<std::string> problem = doctor::parse_arguments(arguments, options)) {
    return usage_error(*problem);
  }
  doctor::UserEntry user;
  bool as_root = false;
  if (std::optional<std::string> problem =
          doctor::choose_user(options.user, ::getuid(), ::geteuid(), user, as_root)) {
    return usage_error(*problem);
  }
  std::vector<doctor::Check> checks;
  try {
    checks = checks_for(options, user, as_root);
  } catch (const std::exception& error) {
    doctor::add_problem(checks, "doctor.error",
                        std::string("The doctor stopped on an unexpected error: ") + error.what(),
                        "Run it again; if this stays, tell whoever supports Lanternfold here.");
  } catch (...) {
    doctor::add_problem(checks, "doctor.error", "The doctor stopped on an unexpected error.",
                        "Run it again; if this stays, tell whoever supports Lanternfold here.");
  }
  return report(options, checks);
}
