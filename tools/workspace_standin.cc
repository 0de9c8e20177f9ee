// lanternfold-workspace-standin: plays the workspace application's side of the AI-app mailbox
// with sample Matters and agents, so that the bridge can be tried and tested end to end on a
// machine without the workspace application. Pauses and drafts live in memory only.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_roles.h"
#include "agents/json_text.h"
#include "agents/mailbox.h"
#include "agents/records.h"
#include "platform/folder_watch.h"
#include "platform/unique_fd.h"

namespace {

namespace agents = lanternfold::agents;
using agents::AiAppAnswer;
using agents::AiAppRequest;
using nlohmann::json;

// Bridges count the workspace as open for 45 seconds after each announcement.
constexpr std::chrono::seconds kAnnounceInterval{10};
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::seconds kCleanupInterval{30};
// A bridge stops waiting after 20 seconds, so an older request has been given up on.
constexpr std::chrono::seconds kMaxRequestAge{60};
constexpr std::chrono::seconds kMaxLeftoverAge{120};
constexpr std::size_t kMaxSampleBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxSampleLevels = 16;

constexpr std::string_view kAgentStates[] = {"waiting_for_approval",
                                             "running",
                                             "needs_review",
                                             "access_needed",
                                             "failed",
                                             "paused",
                                             "stopped",
                                             "watching"};
// In the order of agents::AgentSchedule.
constexpr std::string_view kSchedules[] = {"manual", "on_change", "daily", "weekly"};
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

constexpr std::string_view kUsage =
    "Usage: lanternfold-workspace-standin [--sample FILE] [--key KEY] [--home DIR] [--verbose]\n"
    "Serves the sample Matters and agents of FILE to Lanternfold bridges through the mailbox\n"
    "under DIR (default: $HOME). The key is the one the bridges are started with; without\n"
    "--key it is taken from LANTERNFOLD_KEY. Stops on SIGINT or SIGTERM.\n";

constexpr const char* kWrongKey =
    "Lanternfold does not recognise this app's connection key, so nothing was done. In "
    "Lanternfold, choose the firm's name, then AI apps, and copy this app's setup.";
constexpr const char* kTooLate =
    "Lanternfold received this request too late, so nothing was done. Ask again.";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) {
  stop_requested = 1;
}

struct Options {
  std::filesystem::path sample = LANTERNFOLD_STANDIN_SAMPLE;
  std::string key;
  std::string home;
  bool verbose = false;
};

struct Matter {
  std::string id;
  std::string name;
  bool is_shared = false;
};

struct AgentRun {
  std::string id;
  std::string state;
  std::string started_at;
  std::string finished_at;  // empty while the run goes on
  std::int64_t documents_added = 0;
  std::int64_t documents_changed = 0;
  std::int64_t documents_removed = 0;
  std::int64_t documents_moved = 0;
  bool has_result_to_review = false;
};

struct Agent {
  std::string id;
  std::string matter_id;
  std::string name;
  std::string kind;
  std::string instruction;
  std::string state;
  std::string schedule;
  std::string time;  // HH:MM, for daily and weekly agents
  std::int64_t weekday = 1;
  std::string next_run_at;
  bool may_pause = false;
  std::vector<AgentRun> runs;  // oldest first
};

struct Workspace {
  std::vector<Matter> matters;
  std::vector<Agent> agents;
  int drafts_made = 0;
};

// --- Reading the sample ---

[[noreturn]] void sample_problem(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + " " + what);
}

std::string text_member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    sample_problem(where, std::string("needs \"") + key + "\" as non-empty text.");
  return found->get<std::string>();
}

std::string optional_text_member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string())
    sample_problem(where, std::string("has a \"") + key + "\" that is not text.");
  return found->get<std::string>();
}

std::int64_t whole_member(const json& object, const char* key, const std::string& where,
                          std::int64_t fallback, std::int64_t largest) {
  auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
      found->get<std::int64_t>() > largest)
    sample_problem(where, std::string("needs \"") + key + "\" as a whole number from 0 to " +
                              std::to_string(largest) + ".");
  return found->get<std::int64_t>();
}

bool flag_member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) return false;
  if (!found->is_boolean())
    sample_problem(where, std::string("needs \"") + key + "\" as true or false.");
  return found->get<bool>();
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&names)[N]) {
  for (std::string_view name : names)
    if (text == name) return true;
  return false;
}

// HH:MM from 00:00 to 23:59.
bool is_clock_time(std::string_view text) {
  auto digit = [&text](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
    return false;
  return (text[0] - '0') * 10 + (text[1] - '0') < 24 && text[3] < '6';
}

std::string read_sample_text(const std::filesystem::path& path) {
  lanternfold::platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.size() > kMaxSampleBytes) throw std::runtime_error(path.string() + " is too large.");
  }
}

AgentRun run_from_sample(const json& value, const std::string& where) {
  if (!value.is_object()) sample_problem(where, "is not an object.");
  constexpr std::int64_t kMostDocuments = 1'000'000'000;
  AgentRun run;
  run.id = text_member(value, "id", where);
  run.state = text_member(value, "state", where);
  run.started_at = text_member(value, "startedAt", where);
  run.finished_at = optional_text_member(value, "finishedAt", where);
  run.documents_added = whole_member(value, "documentsAdded", where, 0, kMostDocuments);
  run.documents_changed = whole_member(value, "documentsChanged", where, 0, kMostDocuments);
  run.documents_removed = whole_member(value, "documentsRemoved", where, 0, kMostDocuments);
  run.documents_moved = whole_member(value, "documentsMoved", where, 0, kMostDocuments);
  run.has_result_to_review = flag_member(value, "hasResultToReview", where);
  return run;
}

Agent agent_from_sample(const json& value, const std::string& where) {
  if (!value.is_object()) sample_problem(where, "is not an object.");
  Agent agent;
  agent.id = text_member(value, "id", where);
  agent.matter_id = text_member(value, "matterId", where);
  agent.name = text_member(value, "name", where);
  agent.kind = text_member(value, "kind", where);
  if (agents::agent_role(agent.kind) == nullptr)
    sample_problem(where, "has the unknown kind \"" + agent.kind + "\".");
  agent.instruction = optional_text_member(value, "instruction", where);
  agent.state = text_member(value, "state", where);
  if (!is_one_of(agent.state, kAgentStates))
    sample_problem(where, "has the unknown state \"" + agent.state + "\".");
  agent.schedule = text_member(value, "schedule", where);
  if (!is_one_of(agent.schedule, kSchedules))
    sample_problem(where, "has the unknown schedule \"" + agent.schedule + "\".");
  agent.time = optional_text_member(value, "time", where);
  if ((agent.schedule == "daily" || agent.schedule == "weekly") && !is_clock_time(agent.time))
    sample_problem(where, "needs \"time\" as HH:MM for its schedule.");
  agent.weekday = whole_member(value, "weekday", where, 1, 6);
  agent.next_run_at = optional_text_member(value, "nextRunAt", where);
  agent.may_pause = flag_member(value, "mayPause", where);
  auto runs = value.find("runs");
  if (runs != value.end()) {
    if (!runs->is_array()) sample_problem(where, "has \"runs\" that are not a list.");
    for (std::size_t i = 0; i < runs->size(); ++i)
      agent.runs.push_back(run_from_sample((*runs)[i], where + " run " + std::to_string(i + 1)));
  }
  return agent;
}

Workspace load_sample(const std::filesystem::path& path) {
  std::optional<json> value = agents::parse_json_text(read_sample_text(path), kMaxSampleLevels);
  if (!value || !value->is_object())
    throw std::runtime_error(path.string() + " is not a JSON object.");
  const json& matters = (*value)["matters"];
  const json& sample_agents = (*value)["agents"];
  if (!matters.is_array() || !sample_agents.is_array())
    throw std::runtime_error(path.string() + " needs \"matters\" and \"agents\" lists.");

  Workspace workspace;
  for (std::size_t i = 0; i < matters.size(); ++i) {
    std::string where = path.string() + ": Matter " + std::to_string(i + 1);
    const json& item = matters[i];
    if (!item.is_object()) sample_problem(where, "is not an object.");
    Matter matter{text_member(item, "id", where), text_member(item, "name", where),
                  flag_member(item, "shared", where)};
    for (const Matter& earlier : workspace.matters)
      if (earlier.id == matter.id) sample_problem(where, "repeats the id \"" + matter.id + "\".");
    workspace.matters.push_back(std::move(matter));
  }
  for (std::size_t i = 0; i < sample_agents.size(); ++i) {
    std::string where = path.string() + ": agent " + std::to_string(i + 1);
    Agent agent = agent_from_sample(sample_agents[i], where);
    bool has_matter = false;
    for (const Matter& matter : workspace.matters)
      has_matter = has_matter || matter.id == agent.matter_id;
    if (!has_matter) sample_problem(where, "names the unknown Matter \"" + agent.matter_id + "\".");
    for (const Agent& earlier : workspace.agents)
      if (earlier.id == agent.id) sample_problem(where, "repeats the id \"" + agent.id + "\".");
    workspace.agents.push_back(std::move(agent));
  }
  return workspace;
}

// --- Answering ---

AiAppAnswer answered(std::string text, json data) {
  AiAppAnswer answer;
  answer.text = std::move(text);
  answer.data = std::move(data);
  return answer;
}

AiAppAnswer refused(std::string text) {
  AiAppAnswer answer;
  answer.is_refused = true;
  answer.text = std::move(text);
  return answer;
}

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// An argument's text; absent, null or of another type gives nothing.
std::optional<std::string> text_argument(const json& arguments, const char* key) {
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool has_argument(const json& arguments, const char* key) {
  auto found = arguments.find(key);
  return found != arguments.end() && !found->is_null();
}

// Only Matters the lawyer shared with AI apps, and their agents, are visible to this app.
const Matter* visible_matter(const Workspace& workspace, std::string_view id) {
  for (const Matter& matter : workspace.matters)
    if (matter.is_shared && matter.id == id) return &matter;
  return nullptr;
}

Agent* visible_agent(Workspace& workspace, std::string_view id) {
  for (Agent& agent : workspace.agents)
    if (agent.id == id && visible_matter(workspace, agent.matter_id) != nullptr) return &agent;
  return nullptr;
}

std::string no_such_agent(std::string_view id) {
  return "Lanternfold has no agent \"" + std::string(id) + "\" that this app may see.";
}

std::string no_such_matter(std::string_view id) {
  return "Lanternfold has no Matter \"" + std::string(id) + "\" that this app may see.";
}

std::string state_phrase(std::string_view state) {
  if (state == "waiting_for_approval") return "is waiting for the lawyer's approval";
  if (state == "running") return "is running now";
  if (state == "needs_review") return "has a result waiting for the lawyer's review";
  if (state == "access_needed") return "needs the lawyer to give it access to its folder again";
  if (state == "failed") return "failed on its last run";
  if (state == "paused") return "is paused";
  if (state == "stopped") return "is stopped";
  return "is watching for changes";
}

std::string schedule_phrase(const Agent& agent) {
  if (agent.schedule == "manual") return "runs only when the lawyer starts it";
  if (agent.schedule == "on_change") return "runs when the Matter's documents change";
  if (agent.schedule == "daily") return "runs daily at " + agent.time;
  return "runs every " + std::string(kWeekdays[agent.weekday]) + " at " + agent.time;
}

json agent_summary(const Agent& agent) {
  return {{"id", agent.id},       {"matterId", agent.matter_id},
          {"name", agent.name},   {"kind", agent.kind},
          {"state", agent.state}, {"does", agents::agent_role_duty(agent.kind)}};
}

json agent_detail(const Agent& agent) {
  json detail = agent_summary(agent);
  detail["instruction"] = agent.instruction;
  detail["schedule"] = agent.schedule;
  if (agent.schedule == "daily" || agent.schedule == "weekly") detail["time"] = agent.time;
  if (agent.schedule == "weekly") detail["weekday"] = agent.weekday;
  detail["lastRunAt"] = agent.runs.empty() ? json(nullptr) : json(agent.runs.back().started_at);
  detail["nextRunAt"] = agent.next_run_at.empty() ? json(nullptr) : json(agent.next_run_at);
  detail["mayPause"] = agent.may_pause;
  return detail;
}

json run_detail(const AgentRun& run) {
  return {{"id", run.id},
          {"state", run.state},
          {"startedAt", run.started_at},
          {"finishedAt", run.finished_at.empty() ? json(nullptr) : json(run.finished_at)},
          {"documentsAdded", run.documents_added},
          {"documentsChanged", run.documents_changed},
          {"documentsRemoved", run.documents_removed},
          {"documentsMoved", run.documents_moved},
          {"hasResultToReview", run.has_result_to_review}};
}

AiAppAnswer list_matters(const Workspace& workspace) {
  json listed = json::array();
  std::string lines;
  for (const Matter& matter : workspace.matters) {
    if (!matter.is_shared) continue;
    listed.push_back({{"id", matter.id}, {"name", matter.name}});
    lines += "\n- " + matter.id + ": " + matter.name;
  }
  if (listed.empty())
    return answered("The lawyer has not shared any Matters with this app in Lanternfold.",
                    {{"matters", listed}});
  return answered(
      "Lanternfold shares " + counted(listed.size(), "Matter") + " with this app:" + lines,
      {{"matters", listed}});
}

AiAppAnswer list_agents(Workspace& workspace, const json& arguments) {
  const Matter* only = nullptr;
  if (has_argument(arguments, "matterId")) {
    std::string id = text_argument(arguments, "matterId").value_or("");
    only = visible_matter(workspace, id);
    if (only == nullptr) return refused(no_such_matter(id));
  }
  json listed = json::array();
  std::string lines;
  for (const Agent& agent : workspace.agents) {
    if (only != nullptr ? agent.matter_id != only->id
                        : visible_matter(workspace, agent.matter_id) == nullptr)
      continue;
    listed.push_back(agent_summary(agent));
    lines += "\n- " + agent.name + " (" + agent.id + ") " + agents::agent_role_duty(agent.kind) +
             "; it " + state_phrase(agent.state) + ".";
  }
  json data = {{"agents", listed}};
  std::string where = "the Matters shared with this app";
  if (only != nullptr) {
    data["matterId"] = only->id;
    where = only->name;
  }
  if (listed.empty()) return answered("There are no agents in " + where + ".", std::move(data));
  return answered(counted(listed.size(), "agent") + " in " + where + ":" + lines, std::move(data));
}

AiAppAnswer get_agent(Workspace& workspace, const json& arguments) {
  std::string id = text_argument(arguments, "agentId").value_or("");
  const Agent* agent = visible_agent(workspace, id);
  if (agent == nullptr) return refused(no_such_agent(id));
  std::string text = agent->name + " (" + agent->id + "), in " +
                     visible_matter(workspace, agent->matter_id)->name + ", " +
                     agents::agent_role_duty(agent->kind) + ". It " + state_phrase(agent->state) +
                     " and " + schedule_phrase(*agent) + ".";
  text += agent->runs.empty() ? " It has not run yet."
                              : " It last ran at " + agent->runs.back().started_at + ".";
  if (!agent->next_run_at.empty()) text += " It runs next at " + agent->next_run_at + ".";
  return answered(std::move(text), {{"agent", agent_detail(*agent)}});
}

AiAppAnswer get_agent_run(Workspace& workspace, const json& arguments) {
  std::string id = text_argument(arguments, "agentId").value_or("");
  const Agent* agent = visible_agent(workspace, id);
  if (agent == nullptr) return refused(no_such_agent(id));
  const AgentRun* run = nullptr;
  if (has_argument(arguments, "runId")) {
    std::string run_id = text_argument(arguments, "runId").value_or("");
    for (const AgentRun& candidate : agent->runs)
      if (candidate.id == run_id) run = &candidate;
    if (run == nullptr)
      return refused("Lanternfold has no run \"" + run_id + "\" of " + agent->name + ".");
  } else if (agent->runs.empty()) {
    return answered(agent->name + " has not run yet.", {{"agentId", agent->id}, {"run", nullptr}});
  } else {
    run = &agent->runs.back();
  }
  std::string text = "Run " + run->id + " of " + agent->name + " (" + run->state + ") started at " +
                     run->started_at +
                     (run->finished_at.empty() ? " and has not finished yet."
                                               : " and finished at " + run->finished_at + ".");
  text += " Documents: " + std::to_string(run->documents_added) + " added, " +
          std::to_string(run->documents_changed) + " changed, " +
          std::to_string(run->documents_removed) + " removed, " +
          std::to_string(run->documents_moved) + " moved.";
  text += run->has_result_to_review ? " The lawyer has a result to review in Lanternfold."
                                    : " There is no result to review.";
  return answered(std::move(text), {{"agentId", agent->id}, {"run", run_detail(*run)}});
}

AiAppAnswer pause_agent(Workspace& workspace, const json& arguments) {
  std::string id = text_argument(arguments, "agentId").value_or("");
  Agent* agent = visible_agent(workspace, id);
  if (agent == nullptr) return refused(no_such_agent(id));
  if (!agent->may_pause)
    return refused("The lawyer has not allowed this app to pause " + agent->name +
                   " in Lanternfold, so it was not paused.");
  if (agent->state == "paused")
    return answered(agent->name +
                        " is already paused; nothing was changed. Only the lawyer resumes it, in "
                        "Lanternfold.",
                    {{"agent", agent_detail(*agent)}, {"changed", false}});
  if (agent->state == "stopped" || agent->state == "waiting_for_approval")
    return refused(agent->name + " " + state_phrase(agent->state) +
                   " and does not run, so Lanternfold did not pause it. Nothing was changed.");
  agent->state = "paused";
  agent->next_run_at.clear();
  return answered("Paused " + agent->name + " in " +
                      visible_matter(workspace, agent->matter_id)->name +
                      ". Only the lawyer resumes it, in Lanternfold.",
                  {{"agent", agent_detail(*agent)}, {"changed", true}});
}

std::string offered_kinds() {
  std::string names;
  for (const agents::AgentRole& role : agents::agent_roles()) {
    if (role.workspace_only) continue;
    names += (names.empty() ? "" : ", ") + role.id;
  }
  return names;
}

AiAppAnswer draft_agent(Workspace& workspace, const json& arguments) {
  constexpr const char* kNothingProposed = " No agent was proposed.";
  std::string matter_id = text_argument(arguments, "matterId").value_or("");
  const Matter* matter = visible_matter(workspace, matter_id);
  if (matter == nullptr) return refused(no_such_matter(matter_id) + kNothingProposed);

  Agent agent;
  agent.matter_id = matter->id;
  agent.name = text_argument(arguments, "name").value_or("");
  agent.instruction = text_argument(arguments, "instruction").value_or("");
  if (agent.name.empty() || agent.instruction.empty())
    return refused(std::string("Give the agent a name and an instruction.") + kNothingProposed);

  agent.kind =
      has_argument(arguments, "kind") ? text_argument(arguments, "kind").value_or("") : "custom";
  const agents::AgentRole* role = agents::agent_role(agent.kind);
  if (role == nullptr || role->workspace_only)
    return refused("Lanternfold offers AI apps no agent kind \"" + agent.kind + "\"; use one of " +
                   offered_kinds() + "." + kNothingProposed);

  agent.schedule = has_argument(arguments, "schedule")
                       ? text_argument(arguments, "schedule").value_or("")
                       : std::string(kSchedules[static_cast<int>(role->default_schedule)]);
  if (!is_one_of(agent.schedule, kSchedules))
    return refused(std::string("\"schedule\" must be manual, on_change, daily or weekly.") +
                   kNothingProposed);

  char preset_time[8];
  std::snprintf(preset_time, sizeof preset_time, "%02d:%02d", role->default_time_minutes / 60 % 24,
                role->default_time_minutes % 60);
  agent.time = has_argument(arguments, "time") ? text_argument(arguments, "time").value_or("")
                                               : std::string(preset_time);
  if (!is_clock_time(agent.time))
    return refused(std::string("\"time\" must be a time of day as HH:MM, from 00:00 to 23:59.") +
                   kNothingProposed);

  agent.weekday = role->default_weekday;
  if (has_argument(arguments, "weekday")) {
    const json& weekday = arguments["weekday"];
    if (!weekday.is_number_integer() || weekday.get<std::int64_t>() < 0 ||
        weekday.get<std::int64_t>() > 6)
      return refused(std::string("\"weekday\" must be a whole number from 0 (Sunday) to 6.") +
                     kNothingProposed);
    agent.weekday = weekday.get<std::int64_t>();
  }

  agent.id = "agt-draft-" + std::to_string(++workspace.drafts_made);
  agent.state = "waiting_for_approval";
  std::string text = "Proposed \"" + agent.name + "\" (" + agent.id + ") in " + matter->name +
                     ". It " + role->duty + " and, once approved, " + schedule_phrase(agent) +
                     ". It does nothing until the lawyer reviews and approves it in Lanternfold.";
  json data = {{"agent", agent_detail(agent)}};
  workspace.agents.push_back(std::move(agent));
  return answered(std::move(text), std::move(data));
}

AiAppAnswer answer_tool(Workspace& workspace, const std::string& tool, const json& arguments) {
  if (tool == "list_matters") return list_matters(workspace);
  if (tool == "list_agents") return list_agents(workspace, arguments);
  if (tool == "get_agent") return get_agent(workspace, arguments);
  if (tool == "get_agent_run") return get_agent_run(workspace, arguments);
  if (tool == "pause_agent") return pause_agent(workspace, arguments);
  if (tool == "draft_agent") return draft_agent(workspace, arguments);
  return refused("Lanternfold has no tool \"" + tool + "\", so nothing was done.");
}

// Compares in time independent of where the texts differ, so answers do not leak the key.
bool keys_match(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

AiAppAnswer answer_request(Workspace& workspace, const AiAppRequest& request,
                           std::string_view key) {
  AiAppAnswer answer;
  if (!keys_match(request.key, key)) {
    answer = refused(kWrongKey);
  } else if (agents::is_request_stale(request, kMaxRequestAge)) {
    answer = refused(kTooLate);
  } else {
    answer = answer_tool(workspace, request.tool, request.arguments);
  }
  answer.request_id = request.id;
  return answer;
}

// --- The serving loop ---

void serve_waiting_requests(Workspace& workspace, const Options& options) {
  for (const std::string& id : agents::waiting_request_ids()) {
    std::optional<AiAppRequest> request = agents::take_request(id);
    if (!request) continue;
    AiAppAnswer answer = answer_request(workspace, *request, options.key);
    agents::leave_answer(answer);
    if (options.verbose) {
      std::string text = answer.text.substr(0, answer.text.find('\n'));
      std::cerr << request->tool << " " << agents::json_text(request->arguments) << " from "
                << (request->client_name.empty() ? "(unnamed client)" : request->client_name)
                << (answer.is_refused ? " -> refused: " : " -> ") << text << std::endl;
    }
  }
}

// The one place that decides how the stand-in waits for new requests: until one lands in the
// inbox, and at the latest for `interval`, so that announcing and clearing up keep their times.
// The watch lives as long as the process (HOME is settled before the first wait); an inbox
// that does not exist yet is watched from the first wait after a bridge made it.
void wait_for_requests(std::chrono::milliseconds interval) {
  static lanternfold::platform::FolderWatch inbox =
      lanternfold::platform::watch_folder(agents::ai_apps_directory() / "inbox");
  lanternfold::platform::wait_for_change(inbox, interval);
}

void install_signal_handlers() {
  struct sigaction stop = {};
  stop.sa_handler = request_stop;
  if (sigemptyset(&stop.sa_mask) != 0 || ::sigaction(SIGINT, &stop, nullptr) != 0 ||
      ::sigaction(SIGTERM, &stop, nullptr) != 0)
    throw std::runtime_error(std::string("Cannot handle signals: ") + std::strerror(errno));
  // A reader of the ready line that went away must not end the stand-in.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  if (sigemptyset(&ignore.sa_mask) != 0 || ::sigaction(SIGPIPE, &ignore, nullptr) != 0)
    throw std::runtime_error(std::string("Cannot ignore SIGPIPE: ") + std::strerror(errno));
}

// Nothing when the options are usable; otherwise what to tell the user.
std::optional<std::string> parse_options(int argc, char** argv, Options& options) {
  bool has_key = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--verbose") {
      options.verbose = true;
      continue;
    }
    if (option == "--help" || option == "-h") return std::string();
    if (option != "--sample" && option != "--key" && option != "--home")
      return "Unknown option " + std::string(option) + ".";
    if (i + 1 == argc) return std::string(option) + " needs a value.";
    std::string value = argv[++i];
    if (option == "--sample") options.sample = value;
    if (option == "--key") {
      options.key = value;
      has_key = true;
    }
    if (option == "--home") options.home = value;
  }
  if (!has_key) {
    const char* key = std::getenv("LANTERNFOLD_KEY");
    if (key != nullptr) options.key = key;
  }
  if (options.key.empty())
    return std::string("Give the connection key with --key or LANTERNFOLD_KEY.");
  return std::nullopt;
}

// Reports a failure of the serving loop once, not on every round it repeats in.
void report_failure(const std::string& what, std::string& last_reported) {
  if (what == last_reported) return;
  last_reported = what;
  std::cerr << "lanternfold-workspace-standin: " << what << std::endl;
}

int serve(const Options& options, Workspace& workspace) {
  agents::say_workspace_open();
  std::size_t shared = 0;
  for (const Matter& matter : workspace.matters) shared += matter.is_shared ? 1 : 0;
  std::size_t visible = 0;
  for (const Agent& agent : workspace.agents)
    visible += visible_matter(workspace, agent.matter_id) != nullptr ? 1 : 0;
  std::cout << "ready: serving " << counted(shared, "shared Matter") << " and "
            << counted(visible, "agent") << " through " << agents::ai_apps_directory().string()
            << std::endl;

  using Clock = std::chrono::steady_clock;
  Clock::time_point next_announce = Clock::now() + kAnnounceInterval;
  Clock::time_point next_cleanup = Clock::now();  // clears what an earlier run left at once
  std::string last_reported;
  while (stop_requested == 0) {
    try {
      Clock::time_point now = Clock::now();
      if (now >= next_announce) {
        agents::say_workspace_open();
        next_announce = now + kAnnounceInterval;
      }
      if (now >= next_cleanup) {
        agents::discard_stale_answers(kMaxLeftoverAge);
        next_cleanup = now + kCleanupInterval;
      }
      serve_waiting_requests(workspace, options);
      last_reported.clear();
    } catch (const std::exception& error) {
      report_failure(error.what(), last_reported);
    }
    wait_for_requests(kPollInterval);
  }
  agents::say_workspace_closed();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<std::string> problem = parse_options(argc, argv, options)) {
    if (problem->empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "lanternfold-workspace-standin: " << *problem << "\n" << kUsage;
    return 2;
  }
  try {
    // Before anything else, so that every mailbox path is under the chosen home.
    if (!options.home.empty() && ::setenv("HOME", options.home.c_str(), 1) != 0)
      throw std::runtime_error(std::string("Cannot set HOME: ") + std::strerror(errno));
    install_signal_handlers();
    Workspace workspace = load_sample(options.sample);
    return serve(options, workspace);
  } catch (const std::exception& error) {
    std::cerr << "lanternfold-workspace-standin: " << error.what() << std::endl;
    return 1;
  }
}
