// What every fuzz target shares: a check that stops the run with a reason, and the shape
// measures the invariants are stated in.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::fuzzing {

// A broken invariant is a finding: say which one and abort so that libFuzzer keeps the input.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

// Levels of objects and arrays, the outermost container counting as level 1.
inline std::size_t nesting_levels(const nlohmann::json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& member : value) {
    std::size_t levels = nesting_levels(member);
    if (levels > deepest) deepest = levels;
  }
  return deepest + 1;
}

// The strict reading every line and file gets: one value, no comments, a leading byte-order
// mark skipped. Discarded on any syntax error. A raw NUL byte is never valid JSON (not white
// space, and not allowed unescaped in a string), though the library's lexer takes it for the
// end of the input and so would accept a valid text followed by a NUL and anything at all.
inline nlohmann::json strict_parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                               /*ignore_comments=*/false);
}

inline bool is_lower_hex_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace lanternfold::fuzzing
