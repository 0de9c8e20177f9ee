// Checks tool arguments taken from the input: whatever the check lets through must keep the
// tool's rules and must be a request the workspace application will accept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/catalogue/argument_checks.h"
#include "agents/mailbox/json_text.h"
#include "agents/mailbox/records.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using lanternfold::fuzzing::require;
using lanternfold::fuzzing::strict_parse;
using nlohmann::json;

struct ToolRules {
  std::string_view name;
  std::set<std::string> allowed;
};

const std::array<ToolRules, 6>& tool_rules() {
  static const std::array<ToolRules, 6> rules = {{
      {"list_matters", {}},
      {"list_agents", {"matterId"}},
      {"get_agent", {"agentId"}},
      {"get_agent_run", {"agentId", "runId"}},
      {"pause_agent", {"agentId"}},
      {"draft_agent", {"matterId", "name", "instruction", "kind", "schedule", "time", "weekday"}},
  }};
  return rules;
}

// Code points of valid UTF-8: every byte that is not a continuation byte.
std::size_t characters(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if (c < 0x80 || c > 0xBF) ++count;
  }
  return count;
}

void check_accepted(const ToolRules& rules, const json& arguments) {
  for (const auto& [name, value] : arguments.items()) {
    require(rules.allowed.count(name) == 1, "an accepted call names only the tool's arguments");
    require(value.is_null() || value.is_string() || value.is_boolean() || value.is_number_integer(),
            "accepted argument values are null, text, booleans or integers");
    if (name == "weekday" && !value.is_null()) {
      require(value.is_number_integer(), "an accepted weekday is an integer");
      require(value.is_number_unsigned()
                  ? value.get<std::uint64_t>() <= 6
                  : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 6,
              "an accepted weekday is 0 to 6");
    } else if (!value.is_null()) {
      require(value.is_string(), "an accepted text argument is text");
    }
  }
  if (rules.allowed.count("agentId") == 1) {
    require(arguments.contains("agentId") && arguments["agentId"].is_string(),
            "an agent id is required");
  }
  if (rules.name == "draft_agent") {
    require(arguments.contains("matterId") && arguments["matterId"].is_string(),
            "a draft names its Matter");
    for (const char* key : {"name", "instruction"}) {
      require(arguments.contains(key) && arguments[key].is_string() &&
                  !arguments[key].get<std::string>().empty(),
              "a draft has a name and an instruction");
    }
    require(characters(arguments["name"]) <= 80, "an accepted name has at most 80 characters");
    require(characters(arguments["instruction"]) <= 2000,
            "an accepted instruction has at most 2000 characters");
  }
  // What passes here is forwarded as is; the workspace side must be able to read it back.
  lanternfold::agents::AiAppRequest request;
  request.id = std::string(32, 'a');
  request.tool = std::string(rules.name);
  request.arguments = arguments;
  json written = lanternfold::agents::request_to_json(request);
  (void)lanternfold::agents::json_text(written);
  auto read_back = lanternfold::agents::request_from_json(written);
  require(read_back && read_back->arguments == arguments,
          "accepted arguments travel through the mailbox unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the tool (or a name that is none of them); the rest is the JSON.
  std::size_t pick = data[0] % (tool_rules().size() + 1);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  json arguments = strict_parse(text);
  if (arguments.is_discarded()) return 0;
  std::string_view tool = pick < tool_rules().size() ? tool_rules()[pick].name : "delete_matter";

  std::optional<std::string> problem = lanternfold::agents::mcp_argument_problem(tool, arguments);
  if (!arguments.is_object()) {
    require(problem == "The arguments must be an object.", "non-objects are refused first");
    return 0;
  }
  if (problem) {
    require(!problem->empty() && problem->back() == '.', "a problem is one sentence");
    // The sentence is shown to the model, so it must serialise.
    (void)lanternfold::agents::json_text(json(*problem));
    return 0;
  }
  if (pick < tool_rules().size()) check_accepted(tool_rules()[pick], arguments);
  return 0;
}
