/*
 * Fills a table of agent presets and looks rows up in it by id. Each row is written as a departure
 * from the AgentRole defaults, and the finished vector is a function-local static that both
 * lookups reach through agent_roles(). Nothing modifies it afterwards, so references and pointers
 * into it can be handed out. The tool catalogue reads the same rows to decide which kinds it
 * offers.
 */
#include "agents/catalogue/agent_roles.h"

#include <utility>

namespace lanternfold::agents {

namespace {

// A row sets only what differs from the struct's defaults. The deadlines row leaves work and
// schedule alone, so it reports changes and runs on_change.
std::vector<AgentRole> build_agent_roles() {
  std::vector<AgentRole> roles;
  // Matches the seven push_back calls below, so the vector allocates once; another figure would
  // cost only time or memory.
  roles.reserve(7);

  AgentRole data_room_watch;
  data_room_watch.id = "data_room_watch";
  data_room_watch.title = "Watch a data room";
  data_room_watch.summary = "Reports new and changed documents, quoting what changed.";
  data_room_watch.duty = "watches the data room";
  data_room_watch.default_name = "Data room watch";
  data_room_watch.default_instruction =
      "Report new documents, changed clauses and missing consents, and anything a lawyer should "
      "read.";
  roles.push_back(std::move(data_room_watch));

  AgentRole deadlines;
  deadlines.id = "deadlines";
  deadlines.title = "Track deadlines";
  deadlines.summary = "Finds dates, notice periods and deadlines in new and changed documents.";
  deadlines.duty = "tracks deadlines";
  deadlines.default_name = "Deadlines";
  deadlines.default_instruction =
      "Find every deadline, notice period and date by which someone must act in the new or "
      "changed documents. Quote the clause and say who must act.";
  roles.push_back(std::move(deadlines));

  AgentRole new_documents;
  new_documents.id = "new_documents";
  new_documents.title = "Review new documents";
  new_documents.summary = "Says what each new document is and what it asks of each party.";
  new_documents.duty = "reviews new documents";
  new_documents.default_name = "New documents review";
  new_documents.default_instruction =
      "For each new or changed document, say what it is, who the parties are, what it obliges "
      "each of them to do, and anything unusual a lawyer should read.";
  roles.push_back(std::move(new_documents));

  AgentRole matter_summary;
  matter_summary.id = "matter_summary";
  matter_summary.work = AgentWork::carry_out_request;
  matter_summary.title = "Weekly Matter summary";
  matter_summary.summary = "Writes where the Matter stands, from its documents, once a week.";
  matter_summary.duty = "keeps the weekly Matter summary";
  matter_summary.default_name = "Weekly Matter summary";
  matter_summary.default_instruction =
      "Write a short summary of where this Matter stands: what changed this week, what is still "
      "open, and what needs a decision.";
  // Weekday and time keep their defaults, 1 and 540: Monday at 540 / 60 = 9:00.
  matter_summary.default_schedule = AgentSchedule::weekly;
  roles.push_back(std::move(matter_summary));

  AgentRole status_update;
  status_update.id = "status_update";
  status_update.work = AgentWork::carry_out_request;
  status_update.title = "Client status note";
  status_update.summary = "Drafts a status note for the client; it never sends anything.";
  status_update.duty = "writes the client status note";
  status_update.default_name = "Client status note";
  status_update.default_instruction =
      "Draft a short status note for the client on this Matter's progress this week, in plain "
      "English. Do not send it.";
  status_update.default_schedule = AgentSchedule::weekly;
  // Counting from Sunday as 0, 5 is Friday, and 960 / 60 gives 16:00.
  status_update.default_weekday = 5;
  status_update.default_time_minutes = 960;
  roles.push_back(std::move(status_update));

  AgentRole playbook_review;
  playbook_review.id = "playbook_review";
  playbook_review.work = AgentWork::carry_out_request;
  playbook_review.title = "Check against a Playbook";
  playbook_review.summary = "Checks contracts against your firm's Playbook and drafts the changes.";
  playbook_review.duty = "checks contracts against the firm's Playbook";
  playbook_review.default_name = "Playbook review";
  // Keeps this id out of the list made by offered_agent_kinds().
  playbook_review.workspace_only = true;
  roles.push_back(std::move(playbook_review));

  AgentRole custom;
  // agent_role_duty() relies on a row with exactly this id as its fallback, so the row must stay
  // and keep its id.
  custom.id = "custom";
  custom.work = AgentWork::carry_out_request;
  custom.title = "Your own task";
  custom.summary = "Any task you would give a chat, done on its own schedule.";
  custom.duty = "carries out a standing task";
  custom.default_schedule = AgentSchedule::manual;
  roles.push_back(std::move(custom));

  return roles;
}

}  // namespace

// Initialising a local static is thread-safe: callers that arrive during the first build wait for
// it, then share the same vector.
const std::vector<AgentRole>& agent_roles() {
  // Built by the first caller; a throw while building leaves it for the next call to retry.
  static const std::vector<AgentRole> roles = build_agent_roles();
  return roles;
}

// Compares case-sensitively, row by row: "deadlines" finds the second row, "Deadlines" finds
// nothing.
const AgentRole* agent_role(std::string_view id) {
  // Bound by reference, because the address of a copy would dangle once returned.
  for (const AgentRole& role : agent_roles()) {
    if (role.id == id) return &role;
  }
  return nullptr;
}

// An unknown id, such as one no longer in the table, yields "carries out a standing task" instead
// of an error.
const std::string& agent_role_duty(std::string_view id) {
  if (const AgentRole* role = agent_role(id)) return role->duty;
  return agent_role("custom")->duty;
}

}  // namespace lanternfold::agents
