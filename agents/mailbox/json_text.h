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

// Why parse_json_text refused a text. `message` is the library's own account of a syntax
// error, which quotes the text it last read; `byte` counts the bytes read up to the error.
struct JsonTextError {
  enum class Kind { syntax, too_deep, nul_byte };
  Kind kind = Kind::syntax;
  std::size_t byte = 0;  // for syntax and nul_byte (the NUL's offset from 0)
  std::string message;   // for syntax
};

// parse_json_text that also allows // and /* */ comments when `comments`, and says in `error`
// why it refused a text.
std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_levels,
                                              bool comments, JsonTextError& error);

// Compact text, members in sorted key order, non-ASCII as raw UTF-8. Throws the JSON
// library's type_error on invalid UTF-8.
std::string json_text(const nlohmann::json& value);

}  // namespace lanternfold::agents
