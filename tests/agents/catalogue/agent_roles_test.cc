/*
 * Pins the table of agent kinds and the two lookups over it. The first test compares the rows, in
 * order, with a written-out copy; the later ones look rows up by id and compare addresses, which
 * proves that a lookup hands back the table's own entry and not an equal copy.
 */
#include "agents/catalogue/agent_roles.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lanternfold::agents {
namespace {

struct ExpectedRow {
  std::string id;
  AgentWork work;
  AgentSchedule schedule;
  int weekday;
  int time_minutes;
  bool workspace_only;
};

// Weekday and time are compared even for the on_change and manual rows, which carry 1 and 540. A
// new, moved or changed kind must be matched in this list.
TEST(AgentRolesTest, TableHoldsTheSevenKindsInOrderWithTheirPresets) {
  const std::vector<ExpectedRow> expected = {
      {"data_room_watch", AgentWork::report_changes, AgentSchedule::on_change, 1, 540, false},
      {"deadlines", AgentWork::report_changes, AgentSchedule::on_change, 1, 540, false},
      {"new_documents", AgentWork::report_changes, AgentSchedule::on_change, 1, 540, false},
      {"matter_summary", AgentWork::carry_out_request, AgentSchedule::weekly, 1, 540, false},
      {"status_update", AgentWork::carry_out_request, AgentSchedule::weekly, 5, 960, false},
      {"playbook_review", AgentWork::carry_out_request, AgentSchedule::on_change, 1, 540, true},
      {"custom", AgentWork::carry_out_request, AgentSchedule::manual, 1, 540, false},
  };
  const std::vector<AgentRole>& roles = agent_roles();
  // Stops the test on a size mismatch, since the loop below indexes both vectors with the same
  // `i`.
  ASSERT_EQ(roles.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(roles[i].id, expected[i].id);
    EXPECT_EQ(roles[i].work, expected[i].work);
    EXPECT_EQ(roles[i].default_schedule, expected[i].schedule);
    EXPECT_EQ(roles[i].default_weekday, expected[i].weekday);
    EXPECT_EQ(roles[i].default_time_minutes, expected[i].time_minutes);
    EXPECT_EQ(roles[i].workspace_only, expected[i].workspace_only);
    EXPECT_FALSE(roles[i].title.empty());
    EXPECT_FALSE(roles[i].summary.empty());
    EXPECT_FALSE(roles[i].duty.empty());
  }
  EXPECT_EQ(&agent_roles(), &roles) << "the table is built once and shared";
}

// The first test demands a title, summary and duty of each row but not a default name or
// instruction; the rows allowed to leave those empty are pinned here.
TEST(AgentRolesTest, EmptyPresetTextsOnlyWhereIntended) {
  const AgentRole* custom = agent_role("custom");
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->default_name, "");
  EXPECT_EQ(custom->default_instruction, "");
  const AgentRole* playbook = agent_role("playbook_review");
  ASSERT_NE(playbook, nullptr);
  EXPECT_EQ(playbook->default_name, "Playbook review");
  EXPECT_EQ(playbook->default_instruction, "");
  const AgentRole* summary = agent_role("matter_summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->default_name, summary->title);
}

TEST(AgentRolesTest, LookupIsExactAndCaseSensitive) {
  const std::vector<AgentRole>& roles = agent_roles();
  // Indexes 6 and 1 rest on the order checked in the first test, so reordering the table breaks
  // these lines too.
  EXPECT_EQ(agent_role("custom"), &roles[6]);
  EXPECT_EQ(agent_role("deadlines"), &roles[1]);
  // Near misses: another case, the empty id, a prefix, a trailing space and a trailing line feed.
  // None may be trimmed or folded into a match.
  for (const char* miss : {"Custom", "", "deadline", "deadlines ", "custom\n"}) {
    EXPECT_EQ(agent_role(miss), nullptr) << '"' << miss << '"';
  }
  // A view that is not NUL-terminated must still compare by length.
  const std::string longer = "customer";
  // The view covers "custom" while the next byte in memory is 'e'; a comparison that ran on to the
  // NUL would see "customer" and find nothing.
  EXPECT_EQ(agent_role(std::string_view(longer).substr(0, 6)), &roles[6]);
}

TEST(AgentRolesTest, DutyFallsBackToTheCustomRow) {
  EXPECT_EQ(agent_role_duty("status_update"), "writes the client status note");
  EXPECT_EQ(agent_role_duty("playbook_review"), "checks contracts against the firm's Playbook");
  EXPECT_EQ(agent_role_duty("no_such_kind"), "carries out a standing task");
  // agent_role gives null for an empty id, yet the duty lookup still returns a reference, here to
  // the text inside the custom row itself.
  EXPECT_EQ(&agent_role_duty(""), &agent_role("custom")->duty);
}

}  // namespace
}  // namespace lanternfold::agents
