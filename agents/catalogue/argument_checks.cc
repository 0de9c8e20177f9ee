/*
 * Checks a tool call's arguments by tool name and words the first problem found as a sentence. A
 * non-object is refused first, then missing or mistyped members, then names the tool does not
 * take. The checker does not strip app scheduling arguments itself, so
 * without_app_scheduling_arguments() has to run before it, or "wait_for_previous" is reported as
 * unknown. The accepted names and limits mirror the schemas in tool_catalogue.cc and must change
 * together with them.
 */
#include "agents/catalogue/argument_checks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lanternfold::agents {

namespace {

using nlohmann::json;

// An empty string passes; has_nonempty_text() is the stricter test.
bool has_text(const json& arguments, const char* key) {
  auto member = arguments.find(key);
  return member != arguments.end() && member->is_string();
}

// Null stands for an absent optional argument.
bool has_optional_text(const json& arguments, const char* key) {
  auto member = arguments.find(key);
  return member == arguments.end() || member->is_null() || member->is_string();
}

// has_text() runs first, so at() finds the member and get_ref() meets a string; either would fail
// otherwise.
bool has_nonempty_text(const json& arguments, const char* key) {
  return has_text(arguments, key) && !arguments.at(key).get_ref<const std::string&>().empty();
}

// Code points, which is what a person counts as characters closer than bytes do; the parser
// only ever hands over well-formed UTF-8.
std::size_t text_length(const json& text) {
  const std::string& bytes = text.get_ref<const std::string&>();
  return static_cast<std::size_t>(std::count_if(bytes.begin(), bytes.end(), [](char byte) {
    // UTF-8 continuation bytes have the top bits 10 and are skipped. "é" is C3 A9: C3 & C0 is C0
    // and counts, A9 & C0 is 80 and does not, giving 1.
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

bool is_weekday(const json& value) {
  // The library's integer test is true for unsigned values too, so these go first and are compared
  // without conversion. A float such as 5.0 fails both tests.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 6;
  if (value.is_number_integer()) {
    const std::int64_t day = value.get<std::int64_t>();
    return day >= 0 && day <= 6;
  }
  return false;
}

// Required members come before optional ones, and the type of each text is settled before its
// length is measured, since text_length() needs a string.
std::optional<std::string> draft_agent_problem(const json& arguments) {
  if (!has_text(arguments, "matterId")) {
    return "Give the Matter's id as \"matterId\" (see list_matters).";
  }
  if (!has_nonempty_text(arguments, "name")) return "Give the agent a \"name\".";
  if (text_length(arguments.at("name")) > 80) return "\"name\" is longer than 80 characters.";
  if (!has_nonempty_text(arguments, "instruction")) {
    return "Give the agent its \"instruction\", in plain words.";
  }
  if (text_length(arguments.at("instruction")) > 2000) {
    return "\"instruction\" is longer than 2,000 characters.";
  }
  // Only the type is tested here; the wording of the three values is not looked at.
  for (const char* key : {"kind", "schedule", "time"}) {
    if (!has_optional_text(arguments, key)) {
      return "\"kind\", \"schedule\" and \"time\" must be text.";
    }
  }
  auto weekday = arguments.find("weekday");
  if (weekday != arguments.end() && !weekday->is_null() && !is_weekday(*weekday)) {
    return "\"weekday\" must be a whole number from 0 to 6.";
  }
  return std::nullopt;
}

constexpr const char* kAgentIdProblem = "Give the agent's id as \"agentId\".";

// The model is told to set it on a call that depends on an earlier one in the same turn.
constexpr std::array kAppSchedulingArguments = {
    AppSchedulingArgument{"wait_for_previous", "Gemini CLI"},
};

}  // namespace

std::span<const AppSchedulingArgument> app_scheduling_arguments() {
  return kAppSchedulingArguments;
}

// Works on its own copy, so the caller's object is untouched unless it was moved in.
json without_app_scheduling_arguments(json arguments) {
  if (!arguments.is_object()) return arguments;
  for (const AppSchedulingArgument& added : kAppSchedulingArguments) {
    auto member = arguments.find(added.name);
    // A member of the same name with another type is kept: "wait_for_previous": "yes" stays and is
    // then refused as an unknown argument.
    if (member != arguments.end() && member->is_boolean()) arguments.erase(member);
  }
  return arguments;
}

std::optional<std::string> mcp_argument_problem(std::string_view tool, const json& arguments) {
  if (!arguments.is_object()) return "The arguments must be an object.";

  std::vector<std::string_view> allowed;
  std::optional<std::string> field_problem;
  if (tool == "list_matters") {
    // With nothing allowed, the loop at the end refuses whatever member is present.
    allowed = {};
  } else if (tool == "list_agents") {
    allowed = {"matterId"};
    if (!has_optional_text(arguments, "matterId")) field_problem = "\"matterId\" must be text.";
  } else if (tool == "get_agent" || tool == "pause_agent") {
    allowed = {"agentId"};
    if (!has_text(arguments, "agentId")) field_problem = kAgentIdProblem;
  } else if (tool == "get_agent_run") {
    allowed = {"agentId", "runId"};
    if (!has_text(arguments, "agentId")) {
      field_problem = kAgentIdProblem;
    } else if (!has_optional_text(arguments, "runId")) {
      field_problem = "\"runId\" must be text.";
    }
  } else if (tool == "draft_agent") {
    allowed = {"matterId", "name", "instruction", "kind", "schedule", "time", "weekday"};
    field_problem = draft_agent_problem(arguments);
  } else {
    // A tool name not listed above yields no problem, so an empty result does not show that the
    // tool exists.
    return std::nullopt;
  }
  // A missing or mistyped argument is reported ahead of an unknown name when a call has both.
  if (field_problem) return field_problem;

  // Objects iterate in byte-wise key order, so the first stranger named is stable.
  for (auto member = arguments.begin(); member != arguments.end(); ++member) {
    const std::string& name = member.key();
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return "\"" + name + "\" is not an argument of " + std::string(tool) + ".";
    }
  }
  return std::nullopt;
}

}  // namespace lanternfold::agents
