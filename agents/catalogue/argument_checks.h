// The bridge's own checks of a tool call's arguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// An argument an AI app adds to every tool's schema for its own scheduling, always a boolean,
// and the app that adds it.
struct AppSchedulingArgument {
  std::string_view name;
  std::string_view app;
};

// Every such argument the bridge knows of.
std::span<const AppSchedulingArgument> app_scheduling_arguments();

// The arguments without the boolean members named in that table; anything else, a non-object
// included, is returned as it came.
nlohmann::json without_app_scheduling_arguments(nlohmann::json arguments);

// One sentence saying what is wrong with the arguments, or nothing when they pass.
std::optional<std::string> mcp_argument_problem(std::string_view tool,
                                                const nlohmann::json& arguments);

}  // namespace lanternfold::agents
