// The bridge's own checks of a tool call's arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// One sentence saying what is wrong with the arguments, or nothing when they pass.
std::optional<std::string> mcp_argument_problem(std::string_view tool,
                                                const nlohmann::json& arguments);

}  // namespace lanternfold::agents
