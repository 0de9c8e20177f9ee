/*
 * Builds the JSON descriptions from which an MCP client learns the tools, their input schemas and
 * their behaviour hints. Small helpers give the schemas one shape, and the kinds offered for a new
 * agent come from the role table. The code here only describes: the matching checks on real calls
 * are in argument_checks.cc, so a changed name, limit or required argument has to be changed there
 * as well.
 */
#include "agents/catalogue/tool_catalogue.h"

#include <utility>

#include "agents/catalogue/agent_roles.h"

namespace lanternfold::agents {

namespace {

using nlohmann::json;

// Every schema closes its property set and names both members, even when they are empty,
// so that clients never have to guess what a missing member means.
json object_schema(json properties, json required) {
  // The library turns a braced list of pairs that each start with a string into an object. Callers
  // pass json::object() and json::array() for empty members, because empty braces would become
  // null.
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// For ids whose use is clear from the tool's own description.
json string_property() {
  return json{{"type", "string"}};
}

json string_property(const char* description) {
  return json{{"type", "string"}, {"description", description}};
}

// The kinds an AI app may propose, taken from the table so that a new or withheld kind
// changes the catalogue without touching this file.
json offered_agent_kinds() {
  // Starts as an array, so the result would be [] and not null if no row were offered. Of the
  // seven rows, playbook_review is skipped and six ids remain, in table order.
  json kinds = json::array();
  for (const AgentRole& role : agent_roles()) {
    if (role.workspace_only) continue;
    kinds.push_back(role.id);
  }
  return kinds;
}

}  // namespace

json mcp_tools() {
  // Shared by the four tools that only look things up; pause_agent and draft_agent spell out their
  // own hints.
  const json read_only = {{"readOnlyHint", true},
                          {"destructiveHint", false},
                          {"idempotentHint", true},
                          {"openWorldHint", false}};
  const json kinds = offered_agent_kinds();

  json tools = json::array();

  tools.push_back(
      {{"name", "list_matters"},
       {"title", "List shared Matters"},
       {"description",
        "Lists the Matters the lawyer allowed this app to see in Lanternfold: each Matter's id "
        "and name."},
       {"inputSchema", object_schema(json::object(), json::array())},
       {"annotations", read_only}});

  // "matterId" is a property but not required: leaving it out asks for the agents of all the
  // Matters the app may see.
  tools.push_back(
      {{"name", "list_agents"},
       {"title", "List agents"},
       {"description",
        "Lists the agents in the Matters this app may see, or in one of them: name, what it does "
        "and its state (waiting_for_approval, running, needs_review, access_needed, failed, "
        "paused, stopped or watching). Nothing of their documents or results."},
       {"inputSchema",
        object_schema(json{{"matterId", string_property("Only this Matter's agents.")}},
                      json::array())},
       {"annotations", read_only}});

  tools.push_back(
      {{"name", "get_agent"},
       {"title", "Get an agent's state"},
       {"description",
        "One agent's name, what it does, its state and when it last ran and runs next."},
       {"inputSchema",
        object_schema(json{{"agentId", string_property()}}, json::array({"agentId"}))},
       {"annotations", read_only}});

  // Only "agentId" is required; without "runId" the call means the latest run.
  tools.push_back(
      {{"name", "get_agent_run"},
       {"title", "How an agent's run went"},
       {"description",
        "The latest run of an agent, or the run named: its state, when it ran, how many "
        "documents were added, changed, removed or moved, and whether the lawyer has a result "
        "to review. Never the documents' names or words."},
       {"inputSchema",
        object_schema(json{{"agentId", string_property()}, {"runId", string_property()}},
                      json::array({"agentId"}))},
       {"annotations", read_only}});

  // Not read-only, yet idempotent: pausing an agent that is already paused has no further effect.
  tools.push_back(
      {{"name", "pause_agent"},
       {"title", "Pause an agent"},
       {"description",
        "Pauses an agent in a Matter this app may see, when the lawyer allowed this app to pause "
        "agents. Only the lawyer resumes it, in Lanternfold."},
       {"inputSchema",
        object_schema(json{{"agentId", string_property()}}, json::array({"agentId"}))},
       {"annotations",
        {{"readOnlyHint", false},
         {"destructiveHint", false},
         {"idempotentHint", true},
         {"openWorldHint", false}}}});

  // The library's default object sorts its keys, so the order of these assignments does not show
  // in the output.
  json draft_properties = json::object();
  draft_properties["matterId"] = string_property("A Matter id from list_matters.");
  // The same bounds as in draft_agent_problem(): not empty and at most 80 characters. JSON Schema
  // also counts characters, not bytes, so 80 accented letters fit although they take 160 bytes.
  draft_properties["name"] = {{"type", "string"},
                              {"minLength", 1},
                              {"maxLength", 80},
                              {"description", "A short name the lawyer will recognise."}};
  // The 2000 here pairs with the limit on "instruction" in draft_agent_problem().
  draft_properties["instruction"] = {
      {"type", "string"},
      {"minLength", 1},
      {"maxLength", 2000},
      {"description",
       "What the agent should look for or do, in plain words, as the lawyer would write it."}};
  draft_properties["kind"] = {{"type", "string"}, {"enum", kinds}};
  // These words are the enumerator names of AgentSchedule, typed out by hand, so a new or renamed
  // schedule needs an edit here.
  draft_properties["schedule"] = {
      {"type", "string"},
      {"enum", json::array({"manual", "on_change", "daily", "weekly"})},
      {"description", "When it would run. The lawyer may change it before approving."}};
  // Anchored at both ends and with two digits on each side: "09:00" matches, "9:00" does not.
  draft_properties["time"] = {{"type", "string"},
                              {"pattern", "^[0-2][0-9]:[0-5][0-9]$"},
                              {"description", "Local time for daily or weekly runs, HH:MM."}};
  // Both bounds are inclusive, the same range that is_weekday() accepts.
  draft_properties["weekday"] = {{"type", "integer"},
                                 {"minimum", 0},
                                 {"maximum", 6},
                                 {"description", "0 is Sunday; for weekly runs."}};

  // The sentence on kinds is fixed text, while the enum above follows the role table. The three
  // required names are those draft_agent_problem() insists on; the other four may be left out. The
  // idempotent hint is false because repeating the call may add another proposal. The properties
  // are moved into the schema, so draft_properties must not be read after this.
  tools.push_back(
      {{"name", "draft_agent"},
       {"title", "Propose an agent"},
       {"description",
        "Proposes a standing agent for one Matter. The proposal is inert: it does nothing until "
        "the lawyer reviews it in Lanternfold and approves it, choosing there the folder it may "
        "read, when it runs and which model it uses - or declines it. You cannot choose its "
        "files, folder or permissions. kind: data_room_watch, deadlines and new_documents report "
        "what changed in the Matter's documents; matter_summary, status_update and custom carry "
        "out the instruction as a request in the Matter."},
       {"inputSchema", object_schema(std::move(draft_properties),
                                     json::array({"matterId", "name", "instruction"}))},
       {"annotations",
        {{"readOnlyHint", false},
         {"destructiveHint", false},
         {"idempotentHint", false},
         {"openWorldHint", false}}}});

  return tools;
}

}  // namespace lanternfold::agents
