/*
 * Checks the sentence that mcp_argument_problem returns for a tool's arguments, or nothing when
 * they pass, and which members without_app_scheduling_arguments removes. Most tests are tables of
 * tool, arguments and expected sentence, which check() runs row by row. Sentences are compared
 * whole, so a changed word fails as surely as a changed rule. draft() supplies a draft_agent call
 * that passes, so a row built on it spells out just the members under test.
 */
#include "agents/catalogue/argument_checks.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lanternfold::agents {
namespace {

using nlohmann::json;

struct Case {
  const char* tool;
  json arguments;
  // Empty when the arguments must pass; otherwise the exact sentence expected.
  std::optional<std::string> problem;
};

constexpr const char* kNotObject = "The arguments must be an object.";
constexpr const char* kAgentId = "Give the agent's id as \"agentId\".";
constexpr const char* kMatterId = "Give the Matter's id as \"matterId\" (see list_matters).";
constexpr const char* kName = "Give the agent a \"name\".";
constexpr const char* kNameLong = "\"name\" is longer than 80 characters.";
constexpr const char* kInstruction = "Give the agent its \"instruction\", in plain words.";
constexpr const char* kInstructionLong = "\"instruction\" is longer than 2,000 characters.";
// One sentence serves three fields, so a failure cannot tell which of them was refused. The rows
// that expect it therefore spoil one of the three at a time.
constexpr const char* kKindScheduleTime = "\"kind\", \"schedule\" and \"time\" must be text.";
constexpr const char* kWeekday = "\"weekday\" must be a whole number from 0 to 6.";

// Here times counts copies of the piece, not bytes: repeat("é", 80) is 80 characters in 160 bytes.
// A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Members of extra replace the defaults of the same name, and new names are added: draft({{"name",
// ""}}) empties the name and keeps the other two. A member cannot be removed this way, because a
// null in extra stays as a null member. Rows that need a field to be missing write their arguments
// out instead.
json draft(json extra) {
  json arguments = {{"matterId", "m1"}, {"name", "Watch"}, {"instruction", "Report changes."}};
  for (auto& [key, value] : extra.items()) arguments[key] = value;
  return arguments;
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace names the failing row, as the expected sentence alone may be shared by many.
    // dump() throws on a string that is not valid UTF-8, so the rows must hold valid text.
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    EXPECT_EQ(mcp_argument_problem(c.tool, c.arguments), c.problem);
  }
}

TEST(ArgumentChecksTest, ArgumentsMustBeAnObjectWhateverTheTool) {
  std::vector<Case> cases;
  // Three tools by five values give 15 rows. The tool that does not exist is among them, so the
  // object check has to come before anything that depends on knowing the tool.
  for (const char* tool : {"list_matters", "draft_agent", "no_such_tool"}) {
    for (const json& value : {json(nullptr), json::array(), json("x"), json(3), json(true)}) {
      cases.push_back({tool, value, kNotObject});
    }
  }
  // Given an object, an unknown tool has no problem to report, even with a member that no rule
  // covers.
  cases.push_back({"no_such_tool", {{"anything", 1}}, std::nullopt});
  check(cases);
}

TEST(ArgumentChecksTest, LookupToolsAndUnknownArgumentNames) {
  // A required agentId must be present and be text, yet may be empty; null counts as missing. An
  // optional matterId or runId may also be null. Where two things are wrong, the required field is
  // reported first: {"runId": 7} without an agentId gives the agentId sentence.
  check({
      {"list_matters", json::object(), std::nullopt},
      {"list_matters", {{"colour", "red"}}, "\"colour\" is not an argument of list_matters."},
      // Byte-wise key order: upper case sorts first; the name is quoted whole and unescaped.
      {"list_matters", {{"b", 1}, {"Z", 1}, {"a", 1}}, "\"Z\" is not an argument of list_matters."},
      {"list_matters",
       {{"say \"hi\"\\ é", 1}},
       "\"say \"hi\"\\ é\" is not an argument of list_matters."},
      {"list_agents", {{"matterId", nullptr}}, std::nullopt},
      {"list_agents", {{"matterId", ""}}, std::nullopt},
      // A field problem wins over a stranger.
      {"list_agents", {{"matterId", 5}, {"x", 1}}, "\"matterId\" must be text."},
      {"list_agents",
       {{"matterId", "m"}, {"agentId", "a"}},
       "\"agentId\" is not an argument of list_agents."},
      {"get_agent", {{"agentId", ""}}, std::nullopt},
      {"get_agent", {{"agentId", 12}}, kAgentId},
      {"get_agent", {{"agentId", nullptr}}, kAgentId},
      {"get_agent", json::object(), kAgentId},
      {"get_agent",
       {{"agentId", "a"}, {"runId", "r"}},
       "\"runId\" is not an argument of get_agent."},
      {"pause_agent", json::object(), kAgentId},
      {"pause_agent", {{"agentId", "a"}}, std::nullopt},
      {"get_agent_run", {{"agentId", "a"}, {"runId", nullptr}}, std::nullopt},
      {"get_agent_run", {{"agentId", "a"}, {"runId", 7}}, "\"runId\" must be text."},
      {"get_agent_run", {{"runId", 7}}, kAgentId},
      // Names are case-sensitive, for tools as for arguments.
      {"Get_Agent", json::object(), std::nullopt},
      {"get_agent",
       {{"agentId", "a"}, {"AgentId", "b"}},
       "\"AgentId\" is not an argument of get_agent."},
  });
}

TEST(ArgumentChecksTest, DraftAgentFieldsInOrder) {
  // Rows with two faults settle which one is reported. {"matterId": ""} lacks both name and
  // instruction and gets the name sentence; a bad time comes before a bad weekday, and a bad
  // weekday before an unknown name. An empty matterId passes, while an empty name or instruction
  // does not. The limits are inclusive, and 80 copies of the four-byte letter pass although they
  // take 320 bytes.
  check({
      {"draft_agent", draft(json::object()), std::nullopt},
      {"draft_agent", json::object(), kMatterId},  // a missing matterId hides a missing name
      {"draft_agent", {{"matterId", ""}}, kName},
      {"draft_agent", draft({{"matterId", 1}}), kMatterId},
      {"draft_agent", draft({{"name", ""}}), kName},
      {"draft_agent", draft({{"name", 7}}), kName},
      {"draft_agent", draft({{"name", "   "}}), std::nullopt},
      {"draft_agent", draft({{"name", repeat("a", 80)}}), std::nullopt},
      {"draft_agent", draft({{"name", repeat("a", 81)}}), kNameLong},
      // Characters, not bytes: two-byte and four-byte letters.
      {"draft_agent", draft({{"name", repeat("é", 80)}}), std::nullopt},
      {"draft_agent", draft({{"name", repeat("é", 81)}}), kNameLong},
      {"draft_agent", draft({{"name", repeat("😀", 80)}}), std::nullopt},
      {"draft_agent", draft({{"instruction", ""}}), kInstruction},
      {"draft_agent", draft({{"instruction", nullptr}}), kInstruction},
      {"draft_agent", draft({{"instruction", repeat("x", 2000)}}), std::nullopt},
      {"draft_agent", draft({{"instruction", repeat("x", 2001)}}), kInstructionLong},
      {"draft_agent", draft({{"instruction", repeat("\n", 2001)}}), kInstructionLong},
      // Values the workspace judges pass here.
      {"draft_agent",
       draft({{"kind", "playbook_review"}, {"schedule", "hourly"}, {"time", "25:99"}}),
       std::nullopt},
      {"draft_agent", draft({{"schedule", nullptr}}), std::nullopt},
      {"draft_agent", draft({{"kind", 5}}), kKindScheduleTime},
      {"draft_agent", draft({{"schedule", json::array()}}), kKindScheduleTime},
      {"draft_agent", draft({{"time", false}}), kKindScheduleTime},
      {"draft_agent", draft({{"time", false}, {"weekday", 9}}), kKindScheduleTime},
      {"draft_agent", draft({{"kind", "custom"}, {"colour", 1}}),
       "\"colour\" is not an argument of draft_agent."},
      {"draft_agent", draft({{"weekday", 9}, {"colour", 1}}), kWeekday},
  });
}

TEST(ArgumentChecksTest, WeekdayMustBeAnIntegerFromZeroToSix) {
  // Kept as JSON text so that the parser picks the number type: 3.0 and 3e0 become floating-point
  // values and fail, though they equal 3. The last two rows are the ends of the 64-bit range. Cut
  // down to 32 bits, -9223372036854775808 would turn into 0 and pass, so the range must be tested
  // before any narrowing.
  const std::vector<std::pair<const char*, bool>> weekdays = {
      {"0", true},
      {"6", true},
      {"null", true},
      {"7", false},
      {"-1", false},
      {"3.0", false},
      {"3e0", false},
      {"\"3\"", false},
      {"true", false},
      {"18446744073709551615", false},
      {"-9223372036854775808", false},
  };
  for (const auto& [text, passes] : weekdays) {
    SCOPED_TRACE(text);
    const json arguments = draft({{"weekday", json::parse(text)}});
    EXPECT_EQ(mcp_argument_problem("draft_agent", arguments),
              passes ? std::nullopt : std::optional<std::string>(kWeekday));
  }
}

// Only a boolean under a name of the table is the app's own; anything else stays for the checks.
TEST(ArgumentChecksTest, AppSchedulingArgumentsAreTakenOffBeforeTheChecks) {
  // Each pair is what is given and what must be kept. The name has to match in case and the value
  // has to be true or false; the string "true" is not enough. An array or a null has no members to
  // take off, so it comes back as it was.
  const std::vector<std::pair<json, json>> cases = {
      {{{"wait_for_previous", true}}, json::object()},
      {{{"agentId", "a"}, {"wait_for_previous", false}}, {{"agentId", "a"}}},
      {{{"wait_for_previous", "true"}}, {{"wait_for_previous", "true"}}},
      {{{"wait_for_previous", nullptr}}, {{"wait_for_previous", nullptr}}},
      {{{"Wait_for_previous", true}}, {{"Wait_for_previous", true}}},
      {{{"wait_for_previous", true}, {"colour", 1}}, {{"colour", 1}}},
      {json::array({"wait_for_previous"}), json::array({"wait_for_previous"})},
      {json(nullptr), json(nullptr)},
  };
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given.dump());
    EXPECT_EQ(without_app_scheduling_arguments(given), kept);
  }
  // Gathered over the whole table, so the entry may stand anywhere in it; an empty table leaves
  // the flag false and fails the test.
  bool gemini = false;
  for (const AppSchedulingArgument& added : app_scheduling_arguments()) {
    gemini = gemini || (added.name == "wait_for_previous" && added.app == "Gemini CLI");
  }
  EXPECT_TRUE(gemini);
  // Left in place, it is a stranger like any other.
  EXPECT_EQ(mcp_argument_problem("list_matters", {{"wait_for_previous", false}}),
            "\"wait_for_previous\" is not an argument of list_matters.");
}

}  // namespace
}  // namespace lanternfold::agents
