/*
 * Pins down the catalogue that mcp_tools() builds: which tools it offers and in what order, their
 * input schemas and hints, and the text it is written as. Tests that need one tool find it by name
 * through tool_named. Values are compared as JSON where only the content matters, and through
 * json_text where the written form does. The limits expected here, 80 and 2,000 characters and
 * weekdays 0 to 6, are also those of the argument check tests, so a change to one needs the other.
 */
#include "agents/catalogue/tool_catalogue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"

namespace lanternfold::agents {
namespace {

using nlohmann::json;

// Returns a reference into tools, so the result must not outlive the catalogue passed in.
const json& tool_named(const json& tools, const std::string& name) {
  for (const json& tool : tools) {
    if (tool.at("name") == name) return tool;
  }
  // Static, so that the reference stays valid after the return. It is a null value, on which a
  // caller's at() throws, so a missing tool ends the test after the failure is recorded.
  static const json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

TEST(ToolCatalogueTest, SixToolsInOrderEachWithExactlyTheFiveMembers) {
  const json tools = mcp_tools();
  ASSERT_TRUE(tools.is_array());
  std::vector<std::string> seen;
  for (const json& tool : tools) seen.push_back(tool.at("name"));
  EXPECT_EQ(seen, (std::vector<std::string>{"list_matters", "list_agents", "get_agent",
                                            "get_agent_run", "pause_agent", "draft_agent"}));
  for (const json& tool : tools) {
    SCOPED_TRACE(tool.dump());
    // The size turns these lookups into an exact list: name, title, description and inputSchema,
    // with annotations looked up in the next test, make five, and an extra member fails.
    EXPECT_EQ(tool.size(), 5u);
    EXPECT_TRUE(tool.at("title").is_string());
    EXPECT_TRUE(tool.at("description").is_string());
    const json& schema = tool.at("inputSchema");
    EXPECT_EQ(schema.size(), 4u);
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_TRUE(schema.at("properties").is_object());
    EXPECT_TRUE(schema.at("required").is_array());
    for (const auto& [property, definition] : schema.at("properties").items()) {
      EXPECT_TRUE(definition.at("type").is_string()) << property;
    }
  }
  EXPECT_EQ(mcp_tools(), tools) << "two calls build equal catalogues";
}

TEST(ToolCatalogueTest, RequiredArgumentsAndAnnotationsPerTool) {
  struct Row {
    std::string name;
    json required;
    // The two hints that differ between tools; the other two are expected to be false throughout.
    bool read_only, idempotent;
  };
  const std::vector<Row> rows = {
      {"list_matters", json::array(), true, true},
      {"list_agents", json::array(), true, true},
      {"get_agent", {"agentId"}, true, true},
      {"get_agent_run", {"agentId"}, true, true},
      {"pause_agent", {"agentId"}, false, true},
      {"draft_agent", {"matterId", "name", "instruction"}, false, false},
  };
  const json tools = mcp_tools();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const json& tool = tool_named(tools, row.name);
    // Arrays compare in order, so the required names must also be listed in this sequence.
    EXPECT_EQ(tool.at("inputSchema").at("required"), row.required);
    const json expected_hints = {{"readOnlyHint", row.read_only},
                                 {"destructiveHint", false},
                                 {"idempotentHint", row.idempotent},
                                 {"openWorldHint", false}};
    EXPECT_EQ(tool.at("annotations"), expected_hints);
  }
  EXPECT_TRUE(
      tool_named(tools, "get_agent_run").at("inputSchema").at("properties").contains("runId"));
}

TEST(ToolCatalogueTest, DraftAgentOffersOnlyKindsOpenToAiApps) {
  // A copy, so it does not depend on how long the catalogue in this expression lives.
  const json properties = tool_named(mcp_tools(), "draft_agent").at("inputSchema").at("properties");
  EXPECT_EQ(properties.size(), 7u);
  // The enum is narrower than the argument checks, which let a kind such as "playbook_review"
  // through.
  EXPECT_EQ(properties.at("kind").at("enum"), json({"data_room_watch", "deadlines", "new_documents",
                                                    "matter_summary", "status_update", "custom"}));
  EXPECT_FALSE(properties.at("kind").contains("description"));
  EXPECT_EQ(properties.at("schedule").at("enum"), json({"manual", "on_change", "daily", "weekly"}));
  EXPECT_EQ(properties.at("time").at("pattern"), "^[0-2][0-9]:[0-5][0-9]$");
  EXPECT_EQ(properties.at("weekday").at("type"), "integer");
}

TEST(ToolCatalogueTest, SchemaNumbersAreWrittenAsIntegers) {
  const json properties = tool_named(mcp_tools(), "draft_agent").at("inputSchema").at("properties");
  // Compared as text because 80 and 80.0 are equal as JSON values; a limit stored as a double
  // would be written 80.0 and fail here.
  EXPECT_EQ(json_text(properties.at("name")),
            R"({"description":"A short name the lawyer will recognise.","maxLength":80,)"
            R"("minLength":1,"type":"string"})");
  EXPECT_EQ(json_text(properties.at("weekday")),
            R"({"description":"0 is Sunday; for weekly runs.","maximum":6,"minimum":0,)"
            R"("type":"integer"})");
  // Equality alone would accept 2000.0, so the type is checked first.
  EXPECT_TRUE(properties.at("instruction").at("maxLength").is_number_integer());
  EXPECT_EQ(properties.at("instruction").at("maxLength"), 2000);
}

TEST(ToolCatalogueTest, WrittenOutInSortedMemberOrder) {
  // nlohmann::json keeps an object's members in a sorted map, so the order in which the catalogue
  // adds them does not show at any level.
  EXPECT_EQ(json_text(mcp_tools().at(0)),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,)"
            R"("openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"Lists the Matters the lawyer allowed this app to see in )"
            R"(Lanternfold: each Matter's id and name.",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},"required":[],)"
            R"("type":"object"},"name":"list_matters","title":"List shared Matters"})");
}

}  // namespace
}  // namespace lanternfold::agents
