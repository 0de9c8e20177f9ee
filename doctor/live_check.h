// The live group: the setup's command started as AI apps start it and spoken to over MCP.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "doctor/doctor_process.h"
#include "doctor/report.h"

namespace lanternfold::doctor {

// What the live check may wait for, and what it passes on.
struct LiveSurroundings {
  Environment environment;                       // the doctor's own
  std::chrono::milliseconds answer_wait{2'000};  // for each live answer
  std::chrono::milliseconds call_wait{25'000};   // for the --call answer (the bridge waits 20 s)
  std::chrono::milliseconds live_wait{60'000};   // for the whole live check, every start in it
};

// The command started as AI apps start it, once with only the setup's env and once with HOME,
// LOGNAME, PATH, SHELL, TERM and USER of `surroundings` under it; with `call`, one list_matters
// through the real workspace. Ends at its first problem.
std::vector<Check> check_live(const std::string& command, const Environment& setup_env,
                              const LiveSurroundings& surroundings, bool call);

}  // namespace lanternfold::doctor
