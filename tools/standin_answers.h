// The stand-in's answers to the six tools, from its sample workspace, in the workspace
// application's words.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mailbox/records.h"
#include "tools/standin_sample.h"

namespace lanternfold::standin {

// A bridge stops waiting after 20 seconds, so a request older (or dated further ahead) than
// this has been given up on.
inline constexpr std::chrono::seconds kMaxRequestAge{60};

// The answer to one tool call. Only shared Matters and their agents are visible; pause_agent
// and draft_agent change `workspace`. Never throws for what the arguments hold; an unknown
// tool or anything not visible is a refusal.
agents::AiAppAnswer answer_tool(Workspace& workspace, const std::string& tool,
                                const nlohmann::json& arguments);

// The answer to one request, carrying its id: a refusal when the key is not `key` or the
// request is stale, otherwise answer_tool's.
agents::AiAppAnswer answer_request(Workspace& workspace, const agents::AiAppRequest& request,
                                   std::string_view key);

// How many Matters are shared, and how many agents are visible, for the ready line.
std::size_t shared_matter_count(const Workspace& workspace);
std::size_t visible_agent_count(const Workspace& workspace);

// "1 agent", "2 agents".
std::string counted(std::size_t count, std::string_view noun);

}  // namespace lanternfold::standin
