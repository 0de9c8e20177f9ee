// lanternfold-doctor's checks: why an AI app cannot reach Lanternfold, found without changing
// anything (a --call aside, which leaves one request as any bridge does). Each check gives plain
// records; main only prints them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor_process.h"

namespace lanternfold::doctor {

inline constexpr const char kUsage[] =
    "Usage: lanternfold-doctor [--config FILE] [--server NAME] [--call] [--json]\n"
    "Checks why an AI app cannot reach Lanternfold, changing nothing:\n"
    "  --config FILE   the AI app's MCP configuration (\"mcpServers\" or \"servers\"); JSON,\n"
    "                  with // and /* */ comments allowed, no trailing commas\n"
    "  --server NAME   the entry to check, when several start lanternfold-bridge\n"
    "  --call          also ask Lanternfold for list_matters once, through the real workspace\n"
    "  --json          one JSON object instead of lines of text\n"
    "Exit status: 0 no problem found, 1 a problem found, 2 a usage error.\n";

enum class Status { ok, note, problem };

// One line of the report. `id` is stable (the README lists them); `fix` is empty unless the
// status is a problem.
struct Check {
  std::string id;
  Status status = Status::ok;
  std::string says;
  std::string fix;
};

struct Options {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> server;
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
  uid_t user = 0;           // judged as this user (as root: HOME's owner; see judge_as_home_owner)
  std::chrono::seconds open_record_max_age{45};  // as the bridge counts it
  std::chrono::milliseconds answer_wait{2'000};  // for each live answer
  std::chrono::milliseconds call_wait{25'000};   // for the --call answer (the bridge waits 20 s)
  std::optional<std::filesystem::path> bridge_beside;  // without --config: the bridge to run
};

// The bridge's entry of an AI app's configuration, as read.
struct Setup {
  std::filesystem::path file;
  std::string name;
  std::string command;
  Environment env;  // only the entries whose values are text
};

// The setup group: reads `file` and judges the bridge's entry (named `server`, or else the one
// whose command's file name is lanternfold-bridge). Ends at its first problem. `setup` is
// filled once the entry was found; `environment` (the doctor's) gives the fixes' examples.
std::vector<Check> check_setup(const std::filesystem::path& file,
                               const std::optional<std::string>& server,
                               const Environment& environment, std::optional<Setup>& setup);

// The HOME the bridge would get: the setup's own when it lists one, else the doctor's.
std::optional<std::string> bridge_home(const std::optional<Setup>& setup,
                                       const Environment& environment);

// The mailbox group: every folder from "/" down to inbox, outbox and taken under `home`, judged
// for `user` as the bridge judges it, one line each; ends at the first refused folder.
std::vector<Check> check_mailbox(const std::optional<std::string>& home, uid_t user);

// The workspace group: whether the open record under `home` says Lanternfold is open.
std::vector<Check> check_workspace(const std::optional<std::string>& home, uid_t user,
                                   std::chrono::seconds max_age);

// The live group: the command started as AI apps start it, once with only the setup's env and
// once with HOME, LOGNAME, PATH, SHELL, TERM and USER of `surroundings` under it; with `call`, one
// list_matters through the real workspace. Ends at its first problem.
std::vector<Check> check_live(const std::string& command, const Environment& setup_env,
                              const Surroundings& surroundings, bool call);

// Decides whom the checks after the setup judge as, for the HOME the bridge would get; may add
// a note. main passes judge_as_home_owner; tests pass nothing.
using JudgeAs =
    std::function<std::optional<Check>(const std::optional<std::string>& home, uid_t& user)>;

// Every group in order, the live one only when the others found no problem.
std::vector<Check> run_checks(const Options& options, const Surroundings& surroundings,
                              const JudgeAs& judge_as = nullptr);

// Run as root for a HOME of another user: becomes that user (groups included) for the rest of
// the run, so that every check and the live bridge see what that user's AI app sees. The note
// to add to the report, or nothing when nothing changed.
std::optional<Check> judge_as_home_owner(const std::optional<std::string>& home, uid_t& user);

// The report: one line per check ("ok", "note" or "problem", the id, what it says), each problem
// followed by its fix, then a summary line.
std::string text_report(const std::vector<Check>& checks);

// {"ok": bool, "checks": [{"check", "status", "says", "fix"}]} and a line feed.
std::string json_report(const std::vector<Check>& checks);

// 0 without a problem, else 1.
int exit_status(const std::vector<Check>& checks);

}  // namespace lanternfold::doctor
