// lanternfold-workspace-probe's checks: plays bridges against a running workspace, with only the
// calls that change nothing, and tells where the workspace's side of the exchange departs from
// what bridges rely on. Each check gives plain records; main only prints them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/session/forwarding_times.h"
#include "doctor/report.h"

namespace lanternfold::probe {

// The probe reports in the doctor's form.
using doctor::Check;
using doctor::Status;

inline constexpr const char kProgram[] = "lanternfold-workspace-probe";

inline constexpr const char kUsage[] =
    "Usage: lanternfold-workspace-probe [--home DIR] [--key-file FILE] [--json] [--wait SECONDS]\n"
    "                                   [--user NAME]\n"
    "Checks the running Lanternfold workspace that serves DIR (default: $HOME) as bridges see\n"
    "it, asking only list_matters, list_agents, get_agent and get_agent_run:\n"
    "  --home DIR        the HOME whose mailbox the workspace serves\n"
    "  --key-file FILE   the connection key (else LANTERNFOLD_KEY); never shown\n"
    "  --json            one JSON object instead of lines of text\n"
    "  --wait SECONDS    wait up to this long for a claim (at least 5) and for the open record\n"
    "                    to be written again (50 sees a whole round); at most 3600\n"
    "  --user NAME       as root: become NAME before anything is read or started\n"
    "Exit status: 0 no problem found, 1 a problem found, 2 a usage error.\n";

// Test-only: shortens the probe's waits, as "claim-ms=300,answer-ms=1000,watch-ms=2000,
// hold-ms=100,open-age-s=2" (any of them), so that no test sleeps out the real bounds.
inline constexpr const char kTestWaitsVariable[] = "LANTERNFOLD_PROBE_TEST_WAITS";

struct Options {
  std::optional<std::string> home;
  std::optional<std::string> key_file;
  std::optional<std::string> user;
  std::optional<int> wait_seconds;
  bool json = false;
};

// Fills `options` from the arguments (without the program's name). Nothing when they are
// usable; otherwise the usage error to print.
std::optional<std::string> parse_arguments(const std::vector<std::string>& arguments,
                                           Options& options);

// The probe's bounds and waits.
struct ProbeTimes {
  std::chrono::milliseconds claim_bound{5'000};  // for a request to leave the inbox
  // For its answer, from when it was left, and the open record's age, as bridges count them.
  std::chrono::milliseconds answer_bound{agents::ForwardingTimes{}.answer_wait};
  std::chrono::seconds open_record_max_age{agents::kOpenRecordMaxAge};
  std::chrono::milliseconds watch{5'000};    // how long the open record is watched being rewritten
  std::chrono::milliseconds lock_hold{300};  // how long a request is held locked, then withdrawn
  std::chrono::milliseconds withdraw_lock_wait{agents::ForwardingTimes{}.withdraw_lock_wait};
  std::chrono::milliseconds look_interval{10};
};

// The default times with --wait applied: it raises the claim bound and sets the watch.
ProbeTimes times_for(const Options& options);

// Applies the test-only waits of `text` (see kTestWaitsVariable) to `times`; nothing when
// usable, else what is wrong with the text.
std::optional<std::string> apply_test_waits(const std::string& text, ProbeTimes& times);

// Run as root: becomes `name` (groups included) for good, and gives the note for the report
// and that user's home folder. Not root: `name` must be the user the probe runs as. The usage
// error otherwise.
std::optional<std::string> become_user(const std::string& name, Check& note,
                                       std::string& home_folder);

// True when the HOME to probe (`home`, else $HOME) is root's own folder, so that root probes
// its own workspace and nobody else's; only its status is looked at.
bool is_roots_own(const std::optional<std::string>& home);

// The connection key from `key_file` (at most 4 KiB, its line end dropped) or else from
// LANTERNFOLD_KEY; the usage error when there is none.
std::optional<std::string> read_key(const std::optional<std::string>& key_file, std::string& key);

// Every check against the workspace serving `home`, in order: the mailbox, the open record, the
// exchange as bridges make it, then the watches that need time (the open record written again,
// nothing answered that should not be). A group that cannot go on says what was not checked.
std::vector<Check> run_probe(const std::filesystem::path& home, const std::string& key,
                             const ProbeTimes& times);

}  // namespace lanternfold::probe
