// The setup group: the AI app's MCP configuration file and the bridge's entry in it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor_process.h"
#include "doctor/report.h"

namespace lanternfold::doctor {

// The largest setup file read: far more than any AI app writes.
inline constexpr std::size_t kSetupFileLimit = 1024 * 1024;

// The bridge's entry of an AI app's configuration, as read.
struct Setup {
  std::filesystem::path file;
  std::string name;
  std::string command;
  Environment env;  // only the entries whose values are text
};

// Reads `file` and judges the bridge's entry (named `server`, or else the one whose command's
// file name is lanternfold-bridge). Ends at its first problem. `setup` is filled once the entry
// was found; `environment` (the doctor's) gives the fixes' examples.
std::vector<Check> check_setup(const std::filesystem::path& file,
                               const std::optional<std::string>& server,
                               const Environment& environment, std::optional<Setup>& setup);

// The HOME the bridge would get: the setup's own when it lists one, else the doctor's.
std::optional<std::string> bridge_home(const std::optional<Setup>& setup,
                                       const Environment& environment);

// True when `text` holds a ${...} variable, which an app may replace and the doctor cannot.
bool has_variable(const std::string& text);

}  // namespace lanternfold::doctor
