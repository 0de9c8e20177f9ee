// The waits of forward_tool_call as one value, so that tests can run its time-outs in a
// fraction of a second. Not for product code: the bridge calls forward_tool_call, which uses
// the defaults below.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "agents/session/mcp_session.h"

namespace lanternfold::agents {

// The waits of one forwarded call; the defaults are the bridge's own.
struct ForwardingTimes {
  // An open record older than this says the workspace is not open.
  std::chrono::seconds open_record_max_age = kOpenRecordMaxAge;
  // How long a request waits for its answer, from the moment it is left.
  std::chrono::milliseconds answer_wait{20'000};
  // The longest pause between two looks into the outbox.
  std::chrono::milliseconds look_interval{100};
  // The longest the withdrawal waits for a claiming workspace's lock on the request.
  std::chrono::milliseconds withdraw_lock_wait{1'000};
};

// forward_tool_call with the given waits instead of the defaults; same promises and throws.
AiAppAnswer forward_tool_call(const std::string& key, const AiAppCaller& caller,
                              const std::string& tool, const nlohmann::json& arguments,
                              const McpClient& client, const ForwardingTimes& times,
                              const CallInput& input = {});

}  // namespace lanternfold::agents
