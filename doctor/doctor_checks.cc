/*
 * Turns command-line words into Options, then runs the check groups in a fixed order and gathers
 * their findings in one list. The setup that check_setup fills in is passed on to bridge_home, and
 * its command and env are what the live check starts. A problem stops the groups that build on it,
 * and a note in the list then says what was not checked.
 */
#include "doctor/doctor_checks.h"

#include "doctor/wording.h"

namespace lanternfold::doctor {

std::optional<std::string> parse_arguments(const std::vector<std::string>& arguments,
                                           Options& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool takes_value =
        argument == "--config" || argument == "--server" || argument == "--user";
    // Tested before any `++i` below, so reading the value stays inside the vector: with only
    // `--server`, 0 + 1 >= 1 returns the error. The next word is taken as the value whatever it
    // looks like, and a repeated option keeps its last value.
    if (takes_value && i + 1 >= arguments.size()) return argument + " needs a value.";
    if (argument == "--config") {
      options.config = arguments[++i];
    } else if (argument == "--server") {
      options.server = arguments[++i];
    } else if (argument == "--user") {
      options.user = arguments[++i];
    } else if (argument == "--call") {
      options.call = true;
    } else if (argument == "--json") {
      options.json = true;
    } else {
      return "Unknown argument " + quoted(argument) + ".";
    }
  }
  return std::nullopt;
}

std::vector<Check> run_checks(const Options& options, const Surroundings& surroundings) {
  std::vector<Check> checks;
  std::optional<Setup> setup;
  if (options.config) {
    std::vector<Check> found =
        check_setup(*options.config, options.server, surroundings.environment, setup);
    checks.insert(checks.end(), found.begin(), found.end());
  } else {
    checks.push_back({"config.file", Status::note,
                      "No --config given: the AI app's setup was not checked (give its "
                      "configuration file with --config FILE).",
                      ""});
  }
  const std::optional<std::string> home = bridge_home(setup, surroundings.environment);
  const std::vector<Check> mailbox = check_mailbox(home, surroundings.user);
  checks.insert(checks.end(), mailbox.begin(), mailbox.end());
  // Looks at the mailbox group alone, so a problem in the setup file does not keep the workspace
  // from being checked.
  if (has_problem(mailbox)) {
    checks.push_back(
        {"workspace.open", Status::note, "Not checked until the folder above is fixed.", ""});
  } else {
    const std::vector<Check> workspace =
        check_workspace(home, surroundings.user, surroundings.open_record_max_age);
    checks.insert(checks.end(), workspace.begin(), workspace.end());
  }
  // Looks at all groups so far, the setup included, before anything is started.
  if (has_problem(checks)) {
    checks.push_back({"live.command", Status::note,
                      "The live check was not run: it needs the problems above fixed first.", ""});
    return checks;
  }
  std::string command;
  Environment setup_env;
  if (setup) {
    command = setup->command;
    setup_env = setup->env;
  } else if (surroundings.bridge_beside) {
    command = surroundings.bridge_beside->string();
    // Without a setup, the doctor's own key is the one variable handed on; when it is unset,
    // setup_env stays empty.
    const auto key = surroundings.environment.find("LANTERNFOLD_KEY");
    if (key != surroundings.environment.end()) setup_env["LANTERNFOLD_KEY"] = key->second;
  }
  // LiveProcess runs the program file with no shell, so nothing would expand a variable in the
  // command.
  if (command.empty() || has_variable(command)) {
    checks.push_back({"live.command", Status::note,
                      "The live check was not run: there is no command to start as written "
                      "(give the app's setup with --config FILE).",
                      ""});
    return checks;
  }
  const LiveSurroundings live_surroundings{surroundings.environment, surroundings.answer_wait,
                                           surroundings.call_wait, surroundings.live_wait};
  const std::vector<Check> live = check_live(command, setup_env, live_surroundings, options.call);
  checks.insert(checks.end(), live.begin(), live.end());
  return checks;
}

}  // namespace lanternfold::doctor
