// The fixed table of the kinds of standing agent a Matter can have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternfold::agents {

// The two ways an agent of a kind works: reporting the changes it finds in the Matter's
// documents, or carrying out a standing request.
enum class AgentWork : std::int32_t { report_changes = 0, carry_out_request = 1 };

// When an agent runs: only when started, on every change to the Matter's documents, daily or
// weekly at a set time.
enum class AgentSchedule : std::int32_t { manual = 0, on_change = 1, daily = 2, weekly = 3 };

// One kind of standing agent, with the presets a new agent of the kind starts from. The time
// counts minutes after midnight, the weekday 0 (Sunday) to 6; workspace_only kinds are not
// offered to AI apps.
struct AgentRole {
  std::string id;
  AgentWork work = AgentWork::report_changes;
  std::string title;
  std::string summary;
  std::string duty;
  std::string default_name;
  std::string default_instruction;
  AgentSchedule default_schedule = AgentSchedule::on_change;
  std::int32_t default_weekday = 1;
  std::int32_t default_time_minutes = 540;
  bool workspace_only = false;
};

// The whole table, built once, rows in their fixed order.
const std::vector<AgentRole>& agent_roles();

// The row with exactly this id, or nothing. The pointer stays valid for the process's life.
const AgentRole* agent_role(std::string_view id);

// The duty of the row with this id, or the custom row's duty.
const std::string& agent_role_duty(std::string_view id);

}  // namespace lanternfold::agents
