// The six tools the bridge offers, as MCP tool descriptions.
#pragma once

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// A fresh JSON array of the six tool objects, in catalogue order.
nlohmann::json mcp_tools();

}  // namespace lanternfold::agents
