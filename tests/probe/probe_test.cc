// lanternfold-workspace-probe: the stand-in passes; each small broken workspace is named by the
// check that must say "problem", and by no other; the usage, the key and root's way out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "probe/probe_checks.h"
#include "tests/support/kit.h"

namespace lanternfold::probe {
namespace {

namespace fs = std::filesystem;
using agents::AiAppAnswer;
using agents::AiAppRequest;
using nlohmann::json;

constexpr char kKey[] = "probe-test-key-0123456789abcdef";
// Short bounds for every run, so that no test sleeps out the real ones.
constexpr char kTestWaits[] = "claim-ms=600,answer-ms=900,watch-ms=1500,hold-ms=150";
constexpr std::chrono::milliseconds kLateBy{700};

struct ProbeRun {
  test::ChildEnding ending;
  std::map<std::string, std::string> statuses;  // check id to "ok", "note" or "problem"

  std::set<std::string> problems() const {
    std::set<std::string> found;
    for (const auto& [id, status] : statuses) {
      if (status == "problem") found.insert(id);
    }
    return found;
  }
};

// The probe's text report read back as check id to status.
std::map<std::string, std::string> statuses_of(const std::string& report) {
  std::map<std::string, std::string> statuses;
  static const std::regex line(R"(^(ok|note|problem) +([a-z.-]+): )");
  std::istringstream lines(report);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) statuses[match[2]] = match[1];
  }
  return statuses;
}

ProbeRun run_probe(const std::vector<std::string>& args, const test::Environment& extra = {}) {
  test::Environment environment = {{"LANTERNFOLD_KEY", kKey},
                                   {"LANTERNFOLD_PROBE_TEST_WAITS", kTestWaits}};
  for (const auto& [name, value] : extra) environment[name] = value;
  test::ChildProcess probe(LANTERNFOLD_PROBE_BINARY, args, environment);
  ProbeRun run;
  run.ending = probe.finish();
  run.statuses = statuses_of(run.ending.out);
  return run;
}

// -- Small workspaces, each with one fault -----------------------------------------------------

enum class Fault {
  none,
  never_claims,
  answers_late,
  answers_0644,
  answers_withdrawn,
  leaves_taken,
  stale_open_record,
  loosens_outbox,
};

// The answer a workspace gives: a listed agent for list_agents, the asked agent for the others.
AiAppAnswer answer_to(const AiAppRequest& request) {
  AiAppAnswer answer;
  answer.request_id = request.id;
  answer.text = "Answered " + request.tool + ".";
  const std::string agent = request.arguments.value("agentId", "");
  if (request.tool == "list_agents") {
    answer.data = {{"agents", json::array({{{"id", "agt-1"}}})}};
  } else if (!agent.empty()) {
    answer.data = {{"agent", {{"id", agent}}}};
  } else {
    answer.data = {{"matters", json::array()}};
  }
  return answer;
}

std::optional<AiAppRequest> read_in_place(const fs::path& file) {
  const std::optional<std::string> text = test::file_contents(file);
  if (!text) return std::nullopt;
  const json value = json::parse(*text, nullptr, false);
  return value.is_discarded() ? std::nullopt : agents::request_from_json(value);
}

// A workspace on the mailbox of the current HOME, serving on a thread of this test with the
// mailbox library's workspace side, but for its one fault.
class SmallWorkspace {
 public:
  SmallWorkspace(const test::TemporaryHome& home, Fault fault)
      : home_(home), fault_(fault), thread_([this] { serve(); }) {
    while (!open_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  SmallWorkspace(const SmallWorkspace&) = delete;
  SmallWorkspace& operator=(const SmallWorkspace&) = delete;
  ~SmallWorkspace() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    agents::Mailbox mailbox = *agents::open_mailbox(agents::MailboxUse::make);
    for (const char* name : {"inbox", "outbox", "taken"}) {
      agents::open_exchange_folder(mailbox, name, agents::MailboxUse::make);
    }
    agents::say_workspace_open(mailbox);
    open_ = true;
    std::vector<std::pair<std::chrono::steady_clock::time_point, AiAppAnswer>> due;
    std::set<std::string> answered;
    auto last_open = std::chrono::steady_clock::now();
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (fault_ != Fault::stale_open_record && now - last_open > std::chrono::milliseconds(200)) {
        agents::say_workspace_open(mailbox);
        last_open = now;
      }
      if (fault_ != Fault::never_claims) {
        for (const std::string& id : agents::waiting_request_ids(mailbox)) {
          serve_one(mailbox, id, due, answered);
        }
      }
      for (auto it = due.begin(); it != due.end();) {
        if (it->first > now) {
          ++it;
          continue;
        }
        agents::leave_answer(mailbox, it->second);
        it = due.erase(it);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void serve_one(const agents::Mailbox& mailbox, const std::string& id,
                 std::vector<std::pair<std::chrono::steady_clock::time_point, AiAppAnswer>>& due,
                 std::set<std::string>& answered) {
    const fs::path in_inbox = home_.inbox() / (id + ".json");
    switch (fault_) {
      case Fault::answers_withdrawn:
        // Reads what it sees without the claim's lock, and answers it before claiming.
        if (answered.insert(id).second) {
          if (const std::optional<AiAppRequest> request = read_in_place(in_inbox)) {
            agents::leave_answer(mailbox, answer_to(*request));
          }
        }
        agents::take_request(mailbox, id);
        return;
      case Fault::leaves_taken: {
        // Moves the request into taken and leaves it there.
        const std::optional<AiAppRequest> request = read_in_place(in_inbox);
        std::error_code error;
        fs::rename(in_inbox, home_.taken() / (id + ".json"), error);
        if (request && !error) agents::leave_answer(mailbox, answer_to(*request));
        return;
      }
      default:
        break;
    }
    const std::optional<AiAppRequest> request = agents::take_request(mailbox, id);
    if (!request) return;
    const AiAppAnswer answer = answer_to(*request);
    if (fault_ == Fault::answers_late) {
      due.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(900) + kLateBy,
                       answer);
    } else if (fault_ == Fault::answers_0644) {
      // Staged and renamed into place whole, but world-readable.
      const fs::path staged = home_.outbox() / ("." + id + ".json.staged");
      std::ofstream(staged) << agents::answer_to_json(answer).dump();
      fs::permissions(staged, fs::perms(0644));
      fs::rename(staged, home_.outbox() / (id + ".json"));
    } else {
      agents::leave_answer(mailbox, answer);
      if (fault_ == Fault::loosens_outbox) fs::permissions(home_.outbox(), fs::perms(0755));
    }
  }

  const test::TemporaryHome& home_;
  Fault fault_;
  std::atomic<bool> open_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct FaultCase {
  const char* name;
  Fault fault;
  const char* check;  // the one check that must say "problem"
  const char* waits;  // beside the common ones, when the case needs them
};

void PrintTo(const FaultCase& fault, std::ostream* out) {
  *out << fault.name;
}

const FaultCase kFaultCases[] = {
    {"never_claims", Fault::never_claims, "request.claimed", ""},
    {"answers_late", Fault::answers_late, "answer.arrived", ""},
    {"answers_0644", Fault::answers_0644, "answer.mode", ""},
    {"answers_withdrawn", Fault::answers_withdrawn, "withdrawn.not-answered", ""},
    {"leaves_taken", Fault::leaves_taken, "taken.empty", ""},
    {"stale_open_record", Fault::stale_open_record, "open-record.rewritten",
     ",open-age-s=2,watch-ms=5000"},
    {"loosens_outbox", Fault::loosens_outbox, "modes.kept", ""},
};

// The problem lines and their fixes, with ids and times replaced, for the golden file.
std::string pinned_problems(const std::string& report) {
  static const std::regex id("[0-9a-f]{32}");
  static const std::regex time(R"([0-9]+(\.[0-9]+)? (ms|s)\b)");
  static const std::regex count(R"(\b[0-9]+ of [0-9]+\b)");
  std::string pinned;
  std::istringstream lines(report);
  bool in_problem = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("problem ", 0) == 0) {
      in_problem = true;
    } else if (!in_problem || line.rfind("        fix: ", 0) != 0) {
      in_problem = false;
      continue;
    }
    line = std::regex_replace(std::regex_replace(line, id, "<ID>"), time, "<TIME>");
    line = std::regex_replace(line, count, "<N> of <N>");
    pinned += line + "\n";
  }
  return pinned;
}

// The lines under "# <name>" in the golden file, up to the next such line.
std::string golden_section(const std::string& file, const std::string& name) {
  const std::string text = test::golden_text(file);
  const std::string heading = "# " + name + "\n";
  const std::size_t start = text.find(heading);
  if (start == std::string::npos) return "(no section " + name + ")";
  const std::size_t body = start + heading.size();
  const std::size_t end = text.find("\n# ", body - 1);
  return text.substr(body, end == std::string::npos ? std::string::npos : end + 1 - body);
}

class ProbeFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ProbeFaults, NamedByItsCheckAlone) {
  const FaultCase& fault = GetParam();
  test::TemporaryHome home;
  SmallWorkspace workspace(home, fault.fault);
  const ProbeRun run =
      run_probe({"--home", home.path().string()},
                {{"LANTERNFOLD_PROBE_TEST_WAITS", std::string(kTestWaits) + fault.waits}});
  EXPECT_EQ(run.ending.status, 1) << run.ending.out << run.ending.err;
  EXPECT_EQ(run.problems(), std::set<std::string>{fault.check}) << run.ending.out;
  // Its words pinned: what the workspace did, what the contract expects, where the page says so.
  EXPECT_EQ(pinned_problems(run.ending.out), golden_section("probe_problems.txt", fault.name));
  // What the probe left: nothing of its own in the inbox or the outbox.
  EXPECT_EQ(test::entries_of(home.inbox()), std::vector<std::string>{}) << run.ending.out;
  if (fault.fault != Fault::answers_late) {
    EXPECT_EQ(test::entries_of(home.outbox()), std::vector<std::string>{}) << run.ending.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Workspaces, ProbeFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeTexts, UsageIsPinned) {
  const ProbeRun help = run_probe({"--help"});
  EXPECT_EQ(help.ending.status, 0);
  EXPECT_EQ(help.ending.out, test::golden_text("probe_usage.txt"));
}

TEST(ProbeStandin, PassesWithoutAProblemAndNeverShowsTheKey) {
  test::TempDir dir;
  test::ChildProcess standin = test::start_standin({"--home", dir.path().string()}, kKey);
  ASSERT_TRUE(test::standin_became_ready(standin));
  const ProbeRun run = run_probe({"--home", dir.path().string(), "--json"});
  EXPECT_EQ(run.ending.status, 0) << run.ending.out << run.ending.err;
  const json report = json::parse(run.ending.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.ending.out;
  EXPECT_EQ(report["ok"], true);
  std::map<std::string, std::string> statuses;
  for (const json& check : report["checks"]) {
    statuses[check["check"].get<std::string>()] = check["status"].get<std::string>();
    EXPECT_NE(check["status"], "problem") << check.dump();
  }
  for (const char* id :
       {"mailbox.open", "open-record.present", "open-record.whole", "open-record.fresh",
        "open-record.process", "request.claimed", "answer.arrived", "answer.mode", "answer.whole",
        "answer.id", "taken.empty", "unreadable.consumed", "modes.kept", "concurrent.own-answers",
        "calls.asked"}) {
    EXPECT_EQ(statuses[id], "ok") << id << "\n" << run.ending.out;
  }
  // The stand-in claims at once, so the probe may lose every race to withdraw: a note then.
  EXPECT_NE(statuses["withdrawn.not-answered"], "") << run.ending.out;
  for (const char* id :
       {"contract.wrong-key", "contract.unsigned-caller", "contract.stale-request"}) {
    EXPECT_EQ(statuses[id], "note") << id;
  }
  EXPECT_EQ(run.ending.out.find(kKey), std::string::npos);
  EXPECT_EQ(run.ending.err.find(kKey), std::string::npos);
  EXPECT_EQ(test::entries_of(dir.path() / "Library/Application Support/Lanternfold/AI Apps/inbox"),
            std::vector<std::string>{});
}

// A key the workspace does not know: every call refused, which the probe notes; the exchange
// itself still passes.
TEST(ProbeStandin, AWrongKeyIsNotedNotAProblem) {
  test::TempDir dir;
  test::ChildProcess standin = test::start_standin({"--home", dir.path().string()}, kKey);
  ASSERT_TRUE(test::standin_became_ready(standin));
  const ProbeRun run =
      run_probe({"--home", dir.path().string()}, {{"LANTERNFOLD_KEY", "not-the-key"}});
  EXPECT_EQ(run.ending.status, 0) << run.ending.out;
  EXPECT_EQ(run.statuses.at("calls.refused"), "note") << run.ending.out;
  EXPECT_EQ(run.statuses.at("answer.arrived"), "ok") << run.ending.out;
}

// Not open: no mailbox, or a record whose process ended, is a problem before any request.
TEST(ProbeOpenRecord, NotOpenStopsBeforeAnyRequest) {
  test::TemporaryHome home;
  EXPECT_EQ(run_probe({"--home", home.path().string()}).problems(),
            std::set<std::string>{"open-record.present"});
  agents::say_workspace_open();
  home.write_open_record(test::now_seconds(), test::ended_process_id());
  EXPECT_EQ(run_probe({"--home", home.path().string()}).problems(),
            std::set<std::string>{"open-record.process"});
  home.write_open_record(test::now_seconds() - 600, ::getpid());
  EXPECT_EQ(run_probe({"--home", home.path().string()}).problems(),
            std::set<std::string>{"open-record.fresh"});
  home.write_open_record("soon", ::getpid());
  EXPECT_EQ(run_probe({"--home", home.path().string()}).problems(),
            std::set<std::string>{"open-record.whole"});
  EXPECT_EQ(test::entries_of(home.inbox()), std::vector<std::string>{});
}

TEST(ProbeUsage, BadArgumentsAndAMissingKeyAreUsageErrors) {
  const test::TemporaryHome home;
  const std::vector<std::vector<std::string>> cases = {
      {"--wait", "0"},
      {"--wait", "3601"},
      {"--wait", "5s"},
      {"--wait"},
      {"--home", "relative"},
      {"--key", "secret"},
      {"--bogus"},
      {"--key-file", (home.path() / "missing").string()}};
  for (const std::vector<std::string>& args : cases) {
    const ProbeRun run = run_probe(args);
    EXPECT_EQ(run.ending.status, 2) << args[0];
    EXPECT_EQ(run.ending.out, "") << args[0];
    EXPECT_NE(run.ending.err.find("Usage: lanternfold-workspace-probe"), std::string::npos);
    EXPECT_EQ(run.ending.err.find("secret"), std::string::npos);
  }
  const ProbeRun keyless = run_probe({"--home", home.path().string()}, {{"LANTERNFOLD_KEY", ""}});
  EXPECT_EQ(keyless.ending.status, 2);
  EXPECT_EQ(test::entries_of(home.path()), std::vector<std::string>{});
}

// --wait raises the claim bound, never below its 5 s, and sets how long the open record is
// watched; the answer bound stays the bridges' own.
TEST(ProbeUsage, WaitRaisesTheClaimBoundAndSetsTheWatch) {
  using std::chrono::milliseconds;
  const struct {
    std::vector<std::string> args;
    milliseconds claim, watch;
  } cases[] = {
      {{}, milliseconds(5'000), milliseconds(5'000)},
      {{"--wait", "2"}, milliseconds(5'000), milliseconds(2'000)},
      {{"--wait", "50"}, milliseconds(50'000), milliseconds(50'000)},
  };
  for (const auto& c : cases) {
    Options options;
    ASSERT_EQ(parse_arguments(c.args, options), std::nullopt);
    const ProbeTimes times = times_for(options);
    EXPECT_EQ(times.claim_bound, c.claim);
    EXPECT_EQ(times.watch, c.watch);
    EXPECT_EQ(times.answer_bound, milliseconds(20'000));
    EXPECT_EQ(times.open_record_max_age, std::chrono::seconds(45));
  }
  ProbeTimes times;
  EXPECT_NE(apply_test_waits("claim-ms=0", times), std::nullopt);
  EXPECT_NE(apply_test_waits("sleep-ms=10", times), std::nullopt);
  EXPECT_EQ(apply_test_waits("claim-ms=300,open-age-s=2", times), std::nullopt);
  EXPECT_EQ(times.claim_bound, milliseconds(300));
  EXPECT_EQ(times.open_record_max_age, std::chrono::seconds(2));
}

// As root, the probe works only as a user: --user NAME is needed for another user's HOME, and
// with it the probe has become that user before it looked at anything.
TEST(ProbeRoot, BecomesTheNamedUserBeforeAnything) {
  if (!test::is_root()) GTEST_SKIP() << "needs root";
  const std::optional<fs::path> place = test::place_nobody_can_reach();
  ASSERT_TRUE(place);
  test::TempDir dir(*place);
  const fs::path home = dir.path() / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0755);

  const ProbeRun refused = run_probe({"--home", home.string()});
  EXPECT_EQ(refused.ending.status, 2);
  EXPECT_NE(refused.ending.err.find("--user NAME"), std::string::npos);

  const ProbeRun as_nobody = run_probe({"--home", home.string(), "--user", "nobody"});
  EXPECT_EQ(as_nobody.ending.status, 1) << as_nobody.ending.out << as_nobody.ending.err;
  EXPECT_EQ(as_nobody.statuses.at("probe.user"), "note");
  EXPECT_EQ(as_nobody.problems(), std::set<std::string>{"open-record.present"});
  EXPECT_EQ(test::entries_of(home), std::vector<std::string>{});
}

}  // namespace
}  // namespace lanternfold::probe
