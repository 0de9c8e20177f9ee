// The stand-in's sample workspace: the Matters and agents it serves, read from a JSON file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lanternfold::standin {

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

// What the stand-in serves; pauses and drafts change it in memory only.
struct Workspace {
  std::vector<Matter> matters;
  std::vector<Agent> agents;
  int drafts_made = 0;
};

// The schedule names, in the order of agents::AgentSchedule.
inline constexpr std::string_view kSchedules[] = {"manual", "on_change", "daily", "weekly"};

// True for one of kSchedules.
bool is_schedule(std::string_view text);

// True for HH:MM from 00:00 to 23:59.
bool is_clock_time(std::string_view text);

// The workspace described by `text`, a sample file's content; `name` names the file in
// problems. Throws std::runtime_error saying what is wrong and where.
Workspace workspace_from_text(std::string_view text, const std::string& name);

// The workspace in the sample file at `path`, at most 4 MiB. Throws std::runtime_error when it
// cannot be read or is not a usable sample.
Workspace load_sample(const std::filesystem::path& path);

}  // namespace lanternfold::standin
