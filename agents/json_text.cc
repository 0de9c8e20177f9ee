#include "agents/json_text.h"

#include <utility>

namespace lanternfold::agents {

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_levels) {
  // The library's lexer takes a raw NUL byte for the end of the input, so a valid text followed
  // by a NUL and anything at all would pass. A raw NUL is never JSON (not white space, and a
  // string must escape it), so such a text is refused outright.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The callback sees the depth at which each container starts (the top-level value is at
  // depth 0). Once a container starts too deep, every later value is dropped as well, so
  // the parser keeps walking the text without building anything more.
  bool too_deep = false;
  auto limit_depth = [&too_deep, max_levels](int depth, nlohmann::json::parse_event_t event,
                                             nlohmann::json&) {
    if (too_deep) return false;
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_levels) {
      too_deep = true;
      return false;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit_depth,
                                               /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

}  // namespace lanternfold::agents
