// lanternfold-workspace-standin: plays the workspace application's side of the AI-app mailbox
// with sample Matters and agents, so that the bridge can be tried and tested end to end on a
// machine without the workspace application. Pauses and drafts live in memory only.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/installation.h"
#include "tools/standin_sample.h"
#include "tools/standin_serving.h"

int main(int argc, char** argv) {
  namespace standin = lanternfold::standin;
  standin::Options options;
  // Installed, the sample lies in the share folder beside bin; in a build tree, in the sources.
  options.sample =
      lanternfold::platform::file_beside_executable(LANTERNFOLD_STANDIN_INSTALLED_SAMPLE)
          .value_or(LANTERNFOLD_STANDIN_SAMPLE);
  if (std::optional<std::string> problem = standin::parse_options(argc, argv, options)) {
    if (problem->empty()) {
      std::cout << standin::kUsage;
      return 0;
    }
    std::cerr << "lanternfold-workspace-standin: " << *problem << "\n" << standin::kUsage;
    return 2;
  }
  try {
    // Before anything else, so that every mailbox path is under the chosen home.
    if (!options.home.empty() && ::setenv("HOME", options.home.c_str(), 1) != 0) {
      throw std::runtime_error(std::string("Cannot set HOME: ") + std::strerror(errno));
    }
    standin::install_signal_handlers();
    standin::Workspace workspace = standin::load_sample(options.sample);
    return standin::serve(options, workspace);
  } catch (const std::exception& error) {
    std::cerr << "lanternfold-workspace-standin: " << error.what() << std::endl;
    return 1;
  }
}
