// Reading and writing JSON text the way every part of the bridge needs it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// Parses one strict JSON text (no comments, only white space around the value, a leading
// byte-order mark skipped). Gives nothing on a syntax error, and also when an object or an
// array is nested more than max_levels deep (the top-level value is level 1): deeper values
// would overflow the stack when copied, compared or written.
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_levels);

// Compact text, members in sorted key order, non-ASCII as raw UTF-8. Throws the JSON
// library's type_error on invalid UTF-8.
std::string json_text(const nlohmann::json& value);

}  // namespace lanternfold::agents
