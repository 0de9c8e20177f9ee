// The stand-in's answers to every tool, in full, from a small sample.
#include "tools/standin_answers.h"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "tools/standin_sample.h"

namespace lanternfold::standin {
namespace {

using nlohmann::json;

// Two shared Matters and a hidden one; agents in every state the answers tell apart.
constexpr const char* kSample = R"({
  "matters": [
    {"id": "m-1", "name": "Lease dispute", "shared": true},
    {"id": "m-2", "name": "Probate", "shared": false},
    {"id": "m-3", "name": "Quiet Matter", "shared": true}
  ],
  "agents": [
    {"id": "a-1", "matterId": "m-1", "name": "Deadlines", "kind": "deadlines",
     "instruction": "Find deadlines.", "state": "watching", "schedule": "on_change",
     "mayPause": true,
     "runs": [
       {"id": "r-1", "state": "finished", "startedAt": "2026-12-14T09:02:11Z",
        "finishedAt": "2026-12-14T09:04:38Z", "documentsAdded": 4, "documentsChanged": 1},
       {"id": "r-2", "state": "running", "startedAt": "2026-12-18T15:40:05Z",
        "documentsMoved": 2, "hasResultToReview": true}
     ]},
    {"id": "a-2", "matterId": "m-1", "name": "Status note", "kind": "status_update",
     "state": "paused", "schedule": "weekly", "weekday": 5, "time": "16:00", "mayPause": true},
    {"id": "a-3", "matterId": "m-1", "name": "Daily check", "kind": "custom",
     "state": "running", "schedule": "daily", "time": "09:30",
     "nextRunAt": "2026-12-22T09:30:00Z"},
    {"id": "a-4", "matterId": "m-1", "name": "Retired", "kind": "custom",
     "state": "stopped", "schedule": "manual", "mayPause": true},
    {"id": "a-5", "matterId": "m-2", "name": "Hidden", "kind": "custom",
     "state": "watching", "schedule": "manual", "mayPause": true}
  ]
})";

// Parses kSample anew on each call, so a case that pauses or drafts an agent changes only its own
// Workspace. The order of agents in the text matters as well: the pausing test looks them up by
// position.
Workspace sample() {
  // The second argument names the source in error messages; the last test expects it at the front,
  // as in "sample: agent 1 ...".
  return workspace_from_text(kSample, "sample");
}

// One tool call and its whole expected answer. The tables fill the members by position, so a new
// member has to go at the end or every table changes with it. The text is compared in full, so
// rewording an answer means changing it here too.
struct Case {
  const char* name;
  const char* tool;
  json arguments;
  bool is_refused;
  std::string text;
};

TEST(StandinAnswers, ReadingToolsSayWhatTheSampleHoldsAndNothingHidden) {
  // Several expected texts rest on what the sample leaves out. Run r-2 gives only documentsMoved,
  // so the other three counts read 0, and a-2 has no runs, so it "has not run yet", which is an
  // answer and not a refusal. Weekdays count from 0 for Sunday, so a-2's weekday 5 reads Friday.
  // The sample has five agents, but the list says 4 because a-5 belongs to m-2, which is not
  // shared.
  const Case cases[] = {
      {"shared Matters only", "list_matters", json::object(), false,
       "Lanternfold shares 2 Matters with this app:\n- m-1: Lease dispute\n- m-3: Quiet Matter"},
      {"agents of shared Matters", "list_agents", json::object(), false,
       "4 agents in the Matters shared with this app:\n"
       "- Deadlines (a-1) tracks deadlines; it is watching for changes.\n"
       "- Status note (a-2) writes the client status note; it is paused.\n"
       "- Daily check (a-3) carries out a standing task; it is running now.\n"
       "- Retired (a-4) carries out a standing task; it is stopped."},
      {"a Matter without agents", "list_agents", json{{"matterId", "m-3"}}, false,
       "There are no agents in Quiet Matter."},
      {"agents of a hidden Matter", "list_agents", json{{"matterId", "m-2"}}, true,
       "Lanternfold has no Matter \"m-2\" that this app may see."},
      {"an agent with runs", "get_agent", json{{"agentId", "a-1"}}, false,
       "Deadlines (a-1), in Lease dispute, tracks deadlines. It is watching for changes and runs "
       "when the Matter's documents change. It last ran at 2026-12-18T15:40:05Z."},
      {"a weekly agent that never ran", "get_agent", json{{"agentId", "a-2"}}, false,
       "Status note (a-2), in Lease dispute, writes the client status note. It is paused and "
       "runs every Friday at 16:00. It has not run yet."},
      {"a daily agent with a next run", "get_agent", json{{"agentId", "a-3"}}, false,
       "Daily check (a-3), in Lease dispute, carries out a standing task. It is running now and "
       "runs daily at 09:30. It has not run yet. It runs next at 2026-12-22T09:30:00Z."},
      {"an agent of a hidden Matter", "get_agent", json{{"agentId", "a-5"}}, true,
       "Lanternfold has no agent \"a-5\" that this app may see."},
      {"the last run, still going", "get_agent_run", json{{"agentId", "a-1"}}, false,
       "Run r-2 of Deadlines (running) started at 2026-12-18T15:40:05Z and has not finished yet. "
       "Documents: 0 added, 0 changed, 0 removed, 2 moved. The lawyer has a result to review in "
       "Lanternfold."},
      {"a named run", "get_agent_run", json{{"agentId", "a-1"}, {"runId", "r-1"}}, false,
       "Run r-1 of Deadlines (finished) started at 2026-12-14T09:02:11Z and finished at "
       "2026-12-14T09:04:38Z. Documents: 4 added, 1 changed, 0 removed, 0 moved. There is no "
       "result to review."},
      {"a run that does not exist", "get_agent_run", json{{"agentId", "a-1"}, {"runId", "r-9"}},
       true, "Lanternfold has no run \"r-9\" of Deadlines."},
      {"an agent that never ran", "get_agent_run", json{{"agentId", "a-2"}}, false,
       "Status note has not run yet."},
      {"an unknown tool", "delete_matter", json::object(), true,
       "Lanternfold has no tool \"delete_matter\", so nothing was done."},
  };
  for (const Case& c : cases) {
    // The checks below are shared by the whole table, so a failure would not show which row caused
    // it without this name.
    SCOPED_TRACE(c.name);
    Workspace workspace = sample();
    const agents::AiAppAnswer answer = answer_tool(workspace, c.tool, c.arguments);
    EXPECT_EQ(answer.is_refused, c.is_refused);
    EXPECT_EQ(answer.text, c.text);
    // Answered calls carry a JSON object as data, even when there is nothing to tell, such as an
    // agent that never ran; refused calls must carry something other than an object.
    EXPECT_EQ(answer.data.is_object(), !c.is_refused);
    // "Hidden" is the name of a-5, the agent in the unshared Matter. Searching the dumped text
    // finds it in any member at any depth, and dump also works on a null value, so refused answers
    // go through the same check.
    EXPECT_EQ(answer.data.dump().find("Hidden"), std::string::npos);
  }
}

// These compare whole JSON values, so a missing, extra or differently typed member fails. The
// order of members in an object does not count, but the order of elements in a list does.
TEST(StandinAnswers, StructuredDataCarriesTheSameFacts) {
  Workspace workspace = sample();
  // The expected value stands in parentheses because the preprocessor does not treat braces as
  // grouping and would split the macro's arguments at the commas. The sample's "shared" flag is
  // not passed on, and m-2 is absent.
  EXPECT_EQ(answer_tool(workspace, "list_matters", json::object()).data,
            (json{{"matters",
                   {{{"id", "m-1"}, {"name", "Lease dispute"}},
                    {{"id", "m-3"}, {"name", "Quiet Matter"}}}}}));
  // Agent a-2 has no instruction, runs or next run in the sample: the instruction comes back as an
  // empty string and the two times as null, so the members are present either way. "does" holds
  // the same phrase that the text answer uses for this kind.
  EXPECT_EQ(answer_tool(workspace, "get_agent", json{{"agentId", "a-2"}}).data,
            (json{{"agent",
                   {{"id", "a-2"},
                    {"matterId", "m-1"},
                    {"name", "Status note"},
                    {"kind", "status_update"},
                    {"state", "paused"},
                    {"does", "writes the client status note"},
                    {"instruction", ""},
                    {"schedule", "weekly"},
                    {"time", "16:00"},
                    {"weekday", 5},
                    {"lastRunAt", nullptr},
                    {"nextRunAt", nullptr},
                    {"mayPause", true}}}}));
  // Without a runId the answer is about r-2, the last in a-1's list and also the latest to start.
  // It is still running, so finishedAt is null.
  EXPECT_EQ(answer_tool(workspace, "get_agent_run", json{{"agentId", "a-1"}}).data,
            (json{{"agentId", "a-1"},
                  {"run",
                   {{"id", "r-2"},
                    {"state", "running"},
                    {"startedAt", "2026-12-18T15:40:05Z"},
                    {"finishedAt", nullptr},
                    {"documentsAdded", 0},
                    {"documentsChanged", 0},
                    {"documentsRemoved", 0},
                    {"documentsMoved", 2},
                    {"hasResultToReview", true}}}}));
}

TEST(StandinAnswers, PausingChangesOnlyWhatTheLawyerAllowed) {
  // One workspace serves the whole table, unlike in the other tests: the "again" row needs a-1 to
  // have been paused by the "allowed" row before it. Building a sample per row or reordering those
  // two would break it.
  Workspace workspace = sample();
  // Each refusal has a single cause. Agent a-3 has no mayPause in the sample, which counts as not
  // allowed; a-4 and a-5 do have it, so they are refused only for being stopped and for being in
  // an unshared Matter. Pausing twice is answered, not refused.
  const Case cases[] = {
      {"not allowed", "pause_agent", json{{"agentId", "a-3"}}, true,
       "The lawyer has not allowed this app to pause Daily check in Lanternfold, so it was not "
       "paused."},
      {"stopped", "pause_agent", json{{"agentId", "a-4"}}, true,
       "Retired is stopped and does not run, so Lanternfold did not pause it. Nothing was "
       "changed."},
      {"hidden", "pause_agent", json{{"agentId", "a-5"}}, true,
       "Lanternfold has no agent \"a-5\" that this app may see."},
      {"allowed", "pause_agent", json{{"agentId", "a-1"}}, false,
       "Paused Deadlines in Lease dispute. Only the lawyer resumes it, in Lanternfold."},
      {"again", "pause_agent", json{{"agentId", "a-1"}}, false,
       "Deadlines is already paused; nothing was changed. Only the lawyer resumes it, in "
       "Lanternfold."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const agents::AiAppAnswer answer = answer_tool(workspace, c.tool, c.arguments);
    EXPECT_EQ(answer.is_refused, c.is_refused);
    EXPECT_EQ(answer.text, c.text);
  }
  // Indexes are positions in kSample from 0, so these are a-1, a-3, a-4 and a-5. Index 1 is a-2,
  // which was paused from the start and would show nothing.
  EXPECT_EQ(workspace.agents[0].state, "paused");
  EXPECT_EQ(workspace.agents[2].state, "running");
  EXPECT_EQ(workspace.agents[3].state, "stopped");
  EXPECT_EQ(workspace.agents[4].state, "watching");
}

TEST(StandinAnswers, DraftsTakeTheKindsPresetsAndRefuseWhatCannotBeProposed) {
  // Starts with a space because it is appended to the sentence that gives the reason.
  const std::string nothing = " No agent was proposed.";
  // Only the members a draft needs here. With no kind or schedule, the first row expects a custom
  // agent that runs when the lawyer starts it.
  const json base = {{"matterId", "m-1"}, {"name", "Notes"}, {"instruction", "Keep notes."}};
  // Merges the changes into a copy, so base stays the same for every row. A member in changes
  // replaces the one in base or is added; under merge patch rules a null would remove it.
  const auto with = [&base](json changes) {
    json arguments = base;
    arguments.merge_patch(changes);
    return arguments;
  };
  // The status_update rows show the preset and its override: the kind alone gives Friday at 16:00,
  // while weekday 1 and time 07:05 give Monday at 07:05. The weekday 7 row names no weekly
  // schedule and is still refused, so the range is checked whatever the schedule.
  const Case cases[] = {
      {"custom by default", "draft_agent", base, false,
       "Proposed \"Notes\" (agt-draft-1) in Lease dispute. It carries out a standing task and, "
       "once approved, runs only when the lawyer starts it. It does nothing until the lawyer "
       "reviews and approves it in Lanternfold."},
      {"a kind's weekly preset", "draft_agent", with({{"kind", "status_update"}}), false,
       "Proposed \"Notes\" (agt-draft-1) in Lease dispute. It writes the client status note and, "
       "once approved, runs every Friday at 16:00. It does nothing until the lawyer reviews and "
       "approves it in Lanternfold."},
      {"presets overridden", "draft_agent",
       with({{"kind", "status_update"}, {"weekday", 1}, {"time", "07:05"}}), false,
       "Proposed \"Notes\" (agt-draft-1) in Lease dispute. It writes the client status note and, "
       "once approved, runs every Monday at 07:05. It does nothing until the lawyer reviews and "
       "approves it in Lanternfold."},
      {"a hidden Matter", "draft_agent", with({{"matterId", "m-2"}}), true,
       "Lanternfold has no Matter \"m-2\" that this app may see." + nothing},
      {"no instruction", "draft_agent", with({{"instruction", ""}}), true,
       "Give the agent a name and an instruction." + nothing},
      {"a workspace-only kind", "draft_agent", with({{"kind", "playbook_review"}}), true,
       "Lanternfold offers AI apps no agent kind \"playbook_review\"; use one of "
       "data_room_watch, deadlines, new_documents, matter_summary, status_update, custom." +
           nothing},
      {"an unknown schedule", "draft_agent", with({{"schedule", "hourly"}}), true,
       "\"schedule\" must be manual, on_change, daily or weekly." + nothing},
      {"a time past midnight", "draft_agent", with({{"schedule", "daily"}, {"time", "24:00"}}),
       true, "\"time\" must be a time of day as HH:MM, from 00:00 to 23:59." + nothing},
      {"a weekday past Saturday", "draft_agent", with({{"weekday", 7}}), true,
       "\"weekday\" must be a whole number from 0 (Sunday) to 6." + nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be new for each row, since the size check below counts from the sample's five agents.
    Workspace workspace = sample();
    const agents::AiAppAnswer answer = answer_tool(workspace, c.tool, c.arguments);
    EXPECT_EQ(answer.is_refused, c.is_refused);
    EXPECT_EQ(answer.text, c.text);
    // A proposal waits for approval in the Matter; a refusal leaves the workspace as it was.
    ASSERT_EQ(workspace.agents.size(), c.is_refused ? 5u : 6u);
    if (!c.is_refused) {
      // A proposal is added at the end of the list. The size check above leaves the test on
      // failure, so back() is read only when a sixth agent is there.
      EXPECT_EQ(workspace.agents.back().state, "waiting_for_approval");
      // The app can read its own proposal before the lawyer has approved it.
      EXPECT_EQ(answer_tool(workspace, "get_agent", json{{"agentId", "agt-draft-1"}}).is_refused,
                false);
    }
  }
}

TEST(StandinAnswers, RequestsWithAnotherKeyOrOutOfTimeAreRefusedWithTheirId) {
  // Gives the current time, moved by offset, as UTC text in whole seconds; a negative offset lies
  // in the past.
  const auto sent_at = [](std::chrono::seconds offset) {
    const auto when = std::chrono::system_clock::now() + offset;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // The format ends in a literal Z, so the fields have to be in UTC, not local time.
    gmtime_r(&seconds, &utc);
    // The text takes 20 characters and a terminating null, as in 2026-12-18T15:40:05Z.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text);
  };
  struct KeyCase {
    const char* name;
    const char* key;
    std::chrono::seconds offset;
    bool is_refused;
    // Only the beginning of the answer is compared, so a row can give just enough to tell which
    // answer came back.
    const char* text_start;
  };
  // The key must match as a whole: "right-key-2" is refused although it begins with the right one.
  // Times 120 seconds off in either direction are refused, with the same wording; the rows do not
  // pin down where the limit between 0 and 120 lies.
  const KeyCase cases[] = {
      {"fresh", "right-key", std::chrono::seconds(0), false, "Lanternfold shares 2 Matters"},
      {"another key", "wrong-key", std::chrono::seconds(0), true,
       "Lanternfold does not recognise this app's connection key, so nothing was done. In "
       "Lanternfold, choose the firm's name, then AI apps, and copy this app's setup."},
      {"a longer key that starts alike", "right-key-2", std::chrono::seconds(0), true,
       "Lanternfold does not recognise"},
      {"too old", "right-key", std::chrono::seconds(-120), true,
       "Lanternfold received this request too late, so nothing was done. Ask again."},
      {"too far ahead", "right-key", std::chrono::seconds(120), true,
       "Lanternfold received this request too late"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace workspace = sample();
    agents::AiAppRequest request;
    request.id = agents::new_request_id();
    request.key = c.key;
    request.tool = "list_matters";
    // Worked out inside the loop, so the offset counts from just before the call and not from when
    // the table was built.
    request.sent_at = sent_at(c.offset);
    const agents::AiAppAnswer answer = answer_request(workspace, request, "right-key");
    // Holds for refused requests too, so a caller can match any answer to its request.
    EXPECT_EQ(answer.request_id, request.id);
    EXPECT_EQ(answer.is_refused, c.is_refused);
    EXPECT_THAT(answer.text, ::testing::StartsWith(c.text_start));
  }
}

TEST(StandinSample, AnUnusableSampleIsRefusedSayingWhereAndWhat) {
  struct SampleCase {
    const char* name;
    std::string text;
    // The whole message of the exception, source and position included. Matters, agents and runs
    // are counted from 1, so the second Matter is "Matter 2".
    std::string problem;
  };
  const std::string matter = R"({"id": "m-1", "name": "One", "shared": true})";
  // The fixed part ends in a comma, so members must hold at least one member or the text is not
  // valid JSON.
  const auto agent = [](const std::string& members) {
    return R"({"id": "a-1", "matterId": "m-1", "name": "A", "kind": "custom", )" + members + "}";
  };
  // Puts the agents beside one valid Matter with the id that agent() refers to, so the fault under
  // test is the only one. Several agents must come already joined by commas.
  const auto with = [&matter](const std::string& agents) {
    return R"({"matters": [)" + matter + R"(], "agents": [)" + agents + "]}";
  };
  // The "repeated" rows use entries that are valid on their own, so only the id is at fault. The
  // weekday 7 row has a manual schedule, which shows that a weekday is checked even where the
  // schedule does not use it.
  const SampleCase cases[] = {
      {"no lists", R"({"matters": {}})", "sample needs \"matters\" and \"agents\" lists."},
      {"a repeated Matter", R"({"matters": [)" + matter + ", " + matter + R"(], "agents": []})",
       "sample: Matter 2 repeats the id \"m-1\"."},
      {"a repeated agent",
       with(agent(R"("state": "paused", "schedule": "manual")") + ", " +
            agent(R"("state": "paused", "schedule": "manual")")),
       "sample: agent 2 repeats the id \"a-1\"."},
      {"a daily agent without a time", with(agent(R"("state": "paused", "schedule": "daily")")),
       "sample: agent 1 needs \"time\" as HH:MM for its schedule."},
      {"a weekday past Saturday",
       with(agent(R"("state": "paused", "schedule": "manual", "weekday": 7)")),
       "sample: agent 1 needs \"weekday\" as a whole number from 0 to 6."},
      {"a run with a negative count",
       with(agent(R"("state": "paused", "schedule": "manual", "runs": [{"id": "r", )"
                  R"("state": "finished", "startedAt": "t", "documentsAdded": -1}])")),
       "sample: agent 1 run 1 needs \"documentsAdded\" as a whole number from 0 to 1000000000."},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      workspace_from_text(c.text, "sample");
      // Reached only when nothing was thrown; without it, a sample that was wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "the sample was taken";
    } catch (const std::runtime_error& error) {
      // Compares the characters, not the pointer, because problem is a std::string.
      EXPECT_EQ(error.what(), c.problem);
    }
  }
}

}  // namespace
}  // namespace lanternfold::standin
