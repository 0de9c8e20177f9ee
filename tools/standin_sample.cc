/*
 * Turns a JSON sample file into a Workspace held in memory, checking it as it goes. load_sample
 * reads the bytes and hands them to workspace_from_text, which parses them and builds the Matters
 * first and then the agents, because an agent is accepted only if its Matter is already there.
 * Small readers each fetch one member and settle what a missing, null or mistyped value means. The
 * first problem found throws a std::runtime_error, so a caller gets a whole workspace or none.
 * Members that no reader asks for are ignored.
 */
#include "tools/standin_sample.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/catalogue/agent_roles.h"
#include "agents/mailbox/json_text.h"
#include "platform/unique_fd.h"

namespace lanternfold::standin {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxSampleBytes = 4 * 1024 * 1024;
// The deepest value read here is a member of a run, inside five levels: the outer object, the
// agents list, an agent, its runs list and the run.
constexpr std::size_t kMaxSampleLevels = 16;
constexpr std::int64_t kMostDocuments = 1'000'000'000;

constexpr std::string_view kAgentStates[] = {"waiting_for_approval",
                                             "running",
                                             "needs_review",
                                             "access_needed",
                                             "failed",
                                             "paused",
                                             "stopped",
                                             "watching"};

// Callers use a member straight after their check, relying on this never returning. `what` starts
// with a verb so that it continues `where`, as in: sample.json: agent 2 run 1 needs "id" as
// non-empty text.
[[noreturn]] void sample_problem(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + " " + what);
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&names)[N]) {
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

// Missing, null, mistyped and empty values all get the same message. The order of the tests
// matters: the end iterator must not be dereferenced, and get_ref throws the library's own error
// on a value that is not text.
std::string text_member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty()) {
    sample_problem(where, std::string("needs \"") + key + "\" as non-empty text.");
  }
  return found->get<std::string>();
}

// Missing, null and "" all come back as empty text, so callers cannot tell them apart.
std::string optional_text_member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) {
    sample_problem(where, std::string("has a \"") + key + "\" that is not text.");
  }
  return found->get<std::string>();
}

// `fallback` stands in for a missing member only; null is refused, and so is 3.0, which the JSON
// library holds as a floating-point number. An unsigned value too large for int64_t turns negative
// in the conversion and is caught by the test against 0.
std::int64_t whole_member(const json& object, const char* key, const std::string& where,
                          std::int64_t fallback, std::int64_t largest) {
  auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
      found->get<std::int64_t>() > largest) {
    sample_problem(where, std::string("needs \"") + key + "\" as a whole number from 0 to " +
                              std::to_string(largest) + ".");
  }
  return found->get<std::int64_t>();
}

// A missing flag is false, but null or a number such as 1 is refused.
bool flag_member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) return false;
  if (!found->is_boolean()) {
    sample_problem(where, std::string("needs \"") + key + "\" as true or false.");
  }
  return found->get<bool>();
}

std::string read_sample_text(const std::filesystem::path& path) {
  platform::UniqueFd file;
  do {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!file && errno == EINTR);  // an interrupted open changes nothing
  if (!file) {
    throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
  }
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
    // Checked after each chunk, so an oversized or endless file costs at most one buffer beyond
    // the limit. A file of exactly the limit passes.
    if (text.size() > kMaxSampleBytes) throw std::runtime_error(path.string() + " is too large.");
  }
}

// Unlike an agent's state, a run's state may be any non-empty text, and its times are kept as
// written.
AgentRun run_from_sample(const json& value, const std::string& where) {
  if (!value.is_object()) sample_problem(where, "is not an object.");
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
  if (agents::agent_role(agent.kind) == nullptr) {
    sample_problem(where, "has the unknown kind \"" + agent.kind + "\".");
  }
  agent.instruction = optional_text_member(value, "instruction", where);
  agent.state = text_member(value, "state", where);
  if (!is_one_of(agent.state, kAgentStates)) {
    sample_problem(where, "has the unknown state \"" + agent.state + "\".");
  }
  agent.schedule = text_member(value, "schedule", where);
  if (!is_schedule(agent.schedule)) {
    sample_problem(where, "has the unknown schedule \"" + agent.schedule + "\".");
  }
  agent.time = optional_text_member(value, "time", where);
  // A missing time arrives as empty text and fails is_clock_time, so daily and weekly agents
  // cannot do without one. For other schedules the time is kept unchecked.
  if ((agent.schedule == "daily" || agent.schedule == "weekly") && !is_clock_time(agent.time)) {
    sample_problem(where, "needs \"time\" as HH:MM for its schedule.");
  }
  // Checked whatever the schedule is, so a manual agent with weekday 7 is refused too.
  agent.weekday = whole_member(value, "weekday", where, 1, 6);
  agent.next_run_at = optional_text_member(value, "nextRunAt", where);
  agent.may_pause = flag_member(value, "mayPause", where);
  // No "runs" member means no runs, while null is refused. The runs keep the order of the file;
  // nothing sorts them, so the sample itself must list the oldest first.
  auto runs = value.find("runs");
  if (runs != value.end()) {
    if (!runs->is_array()) sample_problem(where, "has \"runs\" that are not a list.");
    for (std::size_t i = 0; i < runs->size(); ++i) {
      agent.runs.push_back(run_from_sample((*runs)[i], where + " run " + std::to_string(i + 1)));
    }
  }
  return agent;
}

Matter matter_from_sample(const json& value, const std::string& where) {
  if (!value.is_object()) sample_problem(where, "is not an object.");
  // The values must follow the order of Matter's fields. Braces evaluate them from left to right,
  // so a bad id is reported before a bad name.
  return Matter{text_member(value, "id", where), text_member(value, "name", where),
                flag_member(value, "shared", where)};
}

bool has_matter(const Workspace& workspace, const std::string& id) {
  for (const Matter& matter : workspace.matters) {
    if (matter.id == id) return true;
  }
  return false;
}

bool has_agent(const Workspace& workspace, const std::string& id) {
  for (const Agent& agent : workspace.agents) {
    if (agent.id == id) return true;
  }
  return false;
}

}  // namespace

bool is_schedule(std::string_view text) {
  return is_one_of(text, kSchedules);
}

bool is_clock_time(std::string_view text) {
  auto digit = [&text](std::size_t at) { return text[at] >= '0' && text[at] <= '9'; };
  // The length test comes first because `digit` indexes the text without a bounds check.
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
    return false;
  }
  // With the digits known, "23:59" gives 23 and passes, while "24:00" gives 24 and fails. The
  // first minute digit alone settles the rest: below 6, the minutes cannot exceed 59.
  return (text[0] - '0') * 10 + (text[1] - '0') < 24 && text[3] < '6';
}

Workspace workspace_from_text(std::string_view text, const std::string& name) {
  std::optional<json> value = agents::parse_json_text(text, kMaxSampleLevels);
  if (!value || !value->is_object()) throw std::runtime_error(name + " is not a JSON object.");
  // On this non-const object, [] adds a null for a missing key, which then fails the list test
  // below. The object is a std::map underneath, so adding "agents" leaves the reference to
  // "matters" valid.
  const json& matters = (*value)["matters"];
  const json& sample_agents = (*value)["agents"];
  if (!matters.is_array() || !sample_agents.is_array()) {
    throw std::runtime_error(name + " needs \"matters\" and \"agents\" lists.");
  }

  Workspace workspace;
  for (std::size_t i = 0; i < matters.size(); ++i) {
    const std::string where = name + ": Matter " + std::to_string(i + 1);
    Matter matter = matter_from_sample(matters[i], where);
    if (has_matter(workspace, matter.id)) {
      sample_problem(where, "repeats the id \"" + matter.id + "\".");
    }
    workspace.matters.push_back(std::move(matter));
  }
  for (std::size_t i = 0; i < sample_agents.size(); ++i) {
    const std::string where = name + ": agent " + std::to_string(i + 1);
    Agent agent = agent_from_sample(sample_agents[i], where);
    // Being shared plays no part here: an agent of an unshared Matter loads as well.
    if (!has_matter(workspace, agent.matter_id)) {
      sample_problem(where, "names the unknown Matter \"" + agent.matter_id + "\".");
    }
    // Agent ids must be unique across the whole workspace, not just within one Matter.
    if (has_agent(workspace, agent.id)) {
      sample_problem(where, "repeats the id \"" + agent.id + "\".");
    }
    workspace.agents.push_back(std::move(agent));
  }
  return workspace;
}

// The path doubles as the name that starts each problem message.
Workspace load_sample(const std::filesystem::path& path) {
  return workspace_from_text(read_sample_text(path), path.string());
}

}  // namespace lanternfold::standin
