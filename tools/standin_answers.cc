#include "tools/standin_answers.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "agents/catalogue/agent_roles.h"
#include "agents/mailbox/mailbox.h"

namespace lanternfold::standin {

namespace {

using agents::AiAppAnswer;
using agents::AiAppRequest;
using nlohmann::json;

constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

constexpr const char* kWrongKey =
    "Lanternfold does not recognise this app's connection key, so nothing was done. In "
    "Lanternfold, choose the firm's name, then AI apps, and copy this app's setup.";
constexpr const char* kTooLate =
    "Lanternfold received this request too late, so nothing was done. Ask again.";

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
  for (const Matter& matter : workspace.matters) {
    if (matter.is_shared && matter.id == id) return &matter;
  }
  return nullptr;
}

Agent* visible_agent(Workspace& workspace, std::string_view id) {
  for (Agent& agent : workspace.agents) {
    if (agent.id == id && visible_matter(workspace, agent.matter_id) != nullptr) return &agent;
  }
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
  if (listed.empty()) {
    return answered("The lawyer has not shared any Matters with this app in Lanternfold.",
                    {{"matters", listed}});
  }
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
                        : visible_matter(workspace, agent.matter_id) == nullptr) {
      continue;
    }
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
    for (const AgentRun& candidate : agent->runs) {
      if (candidate.id == run_id) run = &candidate;
    }
    if (run == nullptr) {
      return refused("Lanternfold has no run \"" + run_id + "\" of " + agent->name + ".");
    }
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
  if (!agent->may_pause) {
    return refused("The lawyer has not allowed this app to pause " + agent->name +
                   " in Lanternfold, so it was not paused.");
  }
  if (agent->state == "paused") {
    return answered(agent->name +
                        " is already paused; nothing was changed. Only the lawyer resumes it, in "
                        "Lanternfold.",
                    {{"agent", agent_detail(*agent)}, {"changed", false}});
  }
  if (agent->state == "stopped" || agent->state == "waiting_for_approval") {
    return refused(agent->name + " " + state_phrase(agent->state) +
                   " and does not run, so Lanternfold did not pause it. Nothing was changed.");
  }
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
  if (agent.name.empty() || agent.instruction.empty()) {
    return refused(std::string("Give the agent a name and an instruction.") + kNothingProposed);
  }

  agent.kind =
      has_argument(arguments, "kind") ? text_argument(arguments, "kind").value_or("") : "custom";
  const agents::AgentRole* role = agents::agent_role(agent.kind);
  if (role == nullptr || role->workspace_only) {
    return refused("Lanternfold offers AI apps no agent kind \"" + agent.kind + "\"; use one of " +
                   offered_kinds() + "." + kNothingProposed);
  }

  agent.schedule = has_argument(arguments, "schedule")
                       ? text_argument(arguments, "schedule").value_or("")
                       : std::string(kSchedules[static_cast<int>(role->default_schedule)]);
  if (!is_schedule(agent.schedule)) {
    return refused(std::string("\"schedule\" must be manual, on_change, daily or weekly.") +
                   kNothingProposed);
  }

  char preset_time[8];
  std::snprintf(preset_time, sizeof preset_time, "%02d:%02d", role->default_time_minutes / 60 % 24,
                role->default_time_minutes % 60);
  agent.time = has_argument(arguments, "time") ? text_argument(arguments, "time").value_or("")
                                               : std::string(preset_time);
  if (!is_clock_time(agent.time)) {
    return refused(std::string("\"time\" must be a time of day as HH:MM, from 00:00 to 23:59.") +
                   kNothingProposed);
  }

  agent.weekday = role->default_weekday;
  if (has_argument(arguments, "weekday")) {
    const json& weekday = arguments["weekday"];
    if (!weekday.is_number_integer() || weekday.get<std::int64_t>() < 0 ||
        weekday.get<std::int64_t>() > 6) {
      return refused(std::string("\"weekday\" must be a whole number from 0 (Sunday) to 6.") +
                     kNothingProposed);
    }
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

// Compares in time independent of where the texts differ, so answers do not leak the key.
bool keys_match(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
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

std::size_t shared_matter_count(const Workspace& workspace) {
  std::size_t shared = 0;
  for (const Matter& matter : workspace.matters) shared += matter.is_shared ? 1 : 0;
  return shared;
}

std::size_t visible_agent_count(const Workspace& workspace) {
  std::size_t visible = 0;
  for (const Agent& agent : workspace.agents) {
    visible += visible_matter(workspace, agent.matter_id) != nullptr ? 1 : 0;
  }
  return visible;
}

}  // namespace lanternfold::standin
