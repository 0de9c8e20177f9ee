// lanternfold-doctor: tells why an AI app cannot reach Lanternfold and what to do, changing
// nothing (a --call aside, which leaves one request as any bridge does).
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor_checks.h"
#include "doctor/wording.h"
#include "platform/installation.h"

extern char** environ;

int main(int argc, char** argv) {
  namespace doctor = lanternfold::doctor;
  doctor::Options options;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::cout << doctor::kUsage;
    return 0;
  }
  if (std::optional<std::string> problem = doctor::parse_arguments(arguments, options)) {
    std::cerr << "lanternfold-doctor: " << *problem << "\n" << doctor::kUsage;
    return 2;
  }
  // A bridge that stops reading must not end the doctor; the write just fails.
  std::signal(SIGPIPE, SIG_IGN);

  doctor::Surroundings surroundings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string pair = *entry;
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      surroundings.environment.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
  }
  surroundings.user = ::geteuid();
  // Installed side by side, the doctor without --config tries the bridge beside it.
  surroundings.bridge_beside = lanternfold::platform::file_beside_executable(doctor::kBridgeName);
  if (!surroundings.bridge_beside) {
    surroundings.bridge_beside =
        lanternfold::platform::file_beside_executable("../bridge/lanternfold-bridge");
  }

  const std::vector<doctor::Check> checks =
      doctor::run_checks(options, surroundings, doctor::judge_as_home_owner);
  std::cout << (options.json ? doctor::json_report(checks)
                             : doctor::text_report(checks, doctor::kProgramName));
  std::cout.flush();
  return doctor::exit_status(checks);
}
