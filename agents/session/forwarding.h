// The tool handler of the running bridge: forwards a call to the workspace through the mailbox.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agents/mailbox/records.h"
#include "agents/session/mcp_session.h"

namespace lanternfold::agents {

// Leaves the call as a request in the inbox and waits up to 20 seconds for its answer, which
// it returns as the workspace wrote it. Refuses, in words and without a request id or data,
// when there is no key, the workspace is not open, the request is too large for the
// workspace to read, or no answer came (saying whether the workspace had taken the request).
// SIGTERM, SIGINT or SIGHUP during the wait withdraws the request and ends the process by that
// signal. While it waits it also watches `input`: a look that finds the call cancelled
// withdraws the request when the workspace has not claimed it and ends the wait at once (the
// refusal then says whether anything may be done). Throws whatever else leaving the request
// throws.
AiAppAnswer forward_tool_call(const std::string& key, const AiAppCaller& caller,
                              const std::string& tool, const nlohmann::json& arguments,
                              const McpClient& client, const CallInput& input = {});

}  // namespace lanternfold::agents
