// Helpers of the record readers and writers: member text, timestamps and bounded parsing.
// Defined in records.cc; the mailbox, forwarding, the tests, fuzz targets and benchmarks use
// them. Not part of the agents module's public interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// The member's text when `object` is an object holding a string under `key`; otherwise "".
std::string text_of(const nlohmann::json& object, std::string_view key);

// Seconds since the epoch as UTC "%Y-%m-%dT%H:%M:%SZ".
std::string timestamp_of(std::int64_t seconds);

// The reverse of timestamp_of; nothing for text that is not timestamp text.
std::optional<std::int64_t> seconds_of(std::string_view text);

// One JSON object nested at most 16 levels deep, or nothing.
std::optional<nlohmann::json> parsed_object(std::string_view text);

}  // namespace lanternfold::agents
