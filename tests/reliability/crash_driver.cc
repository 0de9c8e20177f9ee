// lanternfold-crash-driver EXCHANGE HOME: plays one whole mailbox exchange under HOME for the
// crash-state explorer, which records it with strace. The real bridge and stand-in run as its
// children, so that one trace holds every process of the exchange in one order.
//   answered   the stand-in serves; the bridge forwards one call and gets its answer
//   withdrawn  this process counts as the open workspace; the bridge leaves its request and
//              is ended by SIGTERM before anyone claims it, so it withdraws it
//   claimed    as withdrawn, but this process claims the request first and never answers
//   reopened   this process writes the open record, then writes it again
//   cleanup    this process clears the old files that the test left in the mailbox
// Prints what happened on standard output; exits non-zero when the exchange went otherwise.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/mailbox/mailbox.h"
#include "tests/support/kit.h"

namespace {

namespace agents = lanternfold::agents;
namespace test = lanternfold::test;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_matters"}})"
    "\n";

test::Environment bridge_environment(const std::string& home) {
  return {{"HOME", home}, {"LANTERNFOLD_KEY", "crash-key"}};
}

std::optional<std::string> request_left() {
  const auto until = std::chrono::steady_clock::now() + test::kGenerousWait;
  while (std::chrono::steady_clock::now() < until) {
    if (std::vector<std::string> ids = agents::waiting_request_ids(); !ids.empty()) {
      return ids.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

int answered(const std::string& home) {
  test::ChildProcess standin = test::start_standin({"--home", home}, "crash-key");
  if (!test::standin_became_ready(standin)) return 3;
  test::ChildProcess bridge = test::start_bridge(bridge_environment(home));
  bridge.send(kCall);
  const std::optional<std::string> reply = bridge.read_line();
  if (!reply || reply->find("Lanternfold shares") == std::string::npos) return 4;
  std::cout << "answered: " << reply->substr(0, 60) << "\n";
  if (bridge.finish().status != 0) return 5;
  standin.signal(SIGTERM);
  return standin.finish().status == 0 ? 0 : 6;
}

int ended_mid_call(const std::string& home, bool claim_first) {
  agents::say_workspace_open();
  test::ChildProcess bridge = test::start_bridge(bridge_environment(home));
  bridge.send(kCall);
  const std::optional<std::string> id = request_left();
  if (!id) return 3;
  if (claim_first) {
    if (!agents::take_request(*id)) return 4;
    std::cout << "claimed " << *id << "\n";
  }
  bridge.signal(SIGTERM);
  if (bridge.finish().status != 128 + SIGTERM) return 5;
  const bool left = !agents::waiting_request_ids().empty();
  std::cout << (claim_first ? "never answered " : "withdrawn ") << *id << "\n";
  return left ? 6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr
        << "Usage: lanternfold-crash-driver answered|withdrawn|claimed|reopened|cleanup HOME\n";
    return 2;
  }
  const std::string exchange = argv[1];
  const std::string home = argv[2];
  ::setenv("HOME", home.c_str(), 1);
  try {
    if (exchange == "answered") return answered(home);
    if (exchange == "withdrawn") return ended_mid_call(home, false);
    if (exchange == "claimed") return ended_mid_call(home, true);
    if (exchange == "reopened") {
      agents::say_workspace_open();
      agents::say_workspace_open();
      return 0;
    }
    if (exchange == "cleanup") {
      agents::discard_stale_answers(std::chrono::seconds(60));
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "lanternfold-crash-driver: " << error.what() << "\n";
    return 1;
  }
  std::cerr << "lanternfold-crash-driver: no exchange " << exchange << "\n";
  return 2;
}
