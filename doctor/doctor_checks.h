// lanternfold-doctor's checks: why an AI app cannot reach Lanternfold, found without changing
// anything (a --call aside, which leaves one request as any bridge does). The groups in order,
// each from its own module; main only prints what they found.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/mailbox/mailbox.h"
#include "doctor/doctor_process.h"
#include "doctor/live_check.h"
#include "doctor/mailbox_check.h"
#include "doctor/report.h"
#include "doctor/setup_file.h"
#include "doctor/wording.h"
#include "doctor/workspace_check.h"

namespace lanternfold::doctor {

inline constexpr const char kUsage[] =
    "Usage: lanternfold-doctor [--config FILE] [--server NAME] [--call] [--json] [--user NAME]\n"
    "Checks why an AI app cannot reach Lanternfold, changing nothing:\n"
    "  --config FILE   the AI app's MCP configuration (\"mcpServers\" or \"servers\"); JSON,\n"
    "                  with // and /* */ comments allowed, no trailing commas\n"
    "  --server NAME   the entry to check, when several start lanternfold-bridge\n"
    "  --call          also ask Lanternfold for list_matters once, through the real workspace\n"
    "  --json          one JSON object instead of lines of text\n"
    "  --user NAME     the user whose AI app it is, checked as that user (needed as root)\n"
    "Exit status: 0 no problem found, 1 a problem found, 2 a usage error.\n";

struct Options {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> server;
  std::optional<std::string> user;
  bool call = false;
  bool json = false;
};

// Fills `options` from the arguments (without the program's name). Nothing when they are
// usable; otherwise the usage error to print.
std::optional<std::string> parse_arguments(const std::vector<std::string>& arguments,
                                           Options& options);

// What the checks know of the world they run in, apart from the file system.
struct Surroundings {
  Environment environment;  // the doctor's own
  uid_t user = 0;           // judged as this user, whom the doctor runs as
  std::chrono::seconds open_record_max_age = agents::kOpenRecordMaxAge;
  std::chrono::milliseconds answer_wait{2'000};  // for each live answer
  std::chrono::milliseconds call_wait{25'000};   // for the --call answer (the bridge waits 20 s)
  std::chrono::milliseconds live_wait{60'000};   // for the whole live check
  std::optional<std::filesystem::path> bridge_beside;  // without --config: the bridge to run
};

// Every group in order, the live one only when the others found no problem.
std::vector<Check> run_checks(const Options& options, const Surroundings& surroundings);

}  // namespace lanternfold::doctor
