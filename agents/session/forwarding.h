// The tool handler of the running bridge: forwards a call to the workspace through the mailbox.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agents/mailbox/records.h"
#include "agents/session/mcp_session.h"

namespace lanternfold::agents {

// Leaves the call as a request in the inbox and returns the workspace's answer, or a refusal
// in words (no key, not open, too large, no answer within 20 s, cancelled through `input`).
// A signal that ends the process withdraws the request first. Throws what leaving it throws.
AiAppAnswer forward_tool_call(const std::string& key, const AiAppCaller& caller,
                              const std::string& tool, const nlohmann::json& arguments,
                              const McpClient& client, const CallInput& input = {});

}  // namespace lanternfold::agents
