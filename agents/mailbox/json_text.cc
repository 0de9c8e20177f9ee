#include "agents/mailbox/json_text.h"

#include <cstddef>
#include <string>
#include <utility>

namespace lanternfold::agents {

namespace {

using nlohmann::json;

constexpr std::size_t kKeptTextCapacity = 64 * 1024;

// Builds the value as the library's own parser does and counts the levels of open objects and
// arrays on the way. The first container deeper than the limit stops the parse at once. (The
// library's callback parser could count levels too, but it looks through a container's members
// each time one of them ends, which makes it quadratic in the number of members.)
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(json& result, std::size_t max_levels)
      : builder_(result, /*allow_exceptions=*/false), max_levels_(max_levels) {}

  bool too_deep() const { return too_deep_; }
  bool is_errored() const { return builder_.is_errored(); }

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return builder_.string(value); }
  bool binary(json::binary_t& value) { return builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }

  bool start_object(std::size_t members) { return enter_level() && builder_.start_object(members); }
  bool end_object() {
    --levels_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return enter_level() && builder_.start_array(elements); }
  bool end_array() {
    --levels_;
    return builder_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    error_byte_ = position;
    error_message_ = error.what();
    return builder_.parse_error(position, last_token, error);
  }

  std::size_t error_byte() const { return error_byte_; }
  const std::string& error_message() const { return error_message_; }

 private:
  bool enter_level() {
    if (levels_ == max_levels_) {
      too_deep_ = true;
      return false;
    }
    ++levels_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t max_levels_;
  std::size_t levels_ = 0;
  bool too_deep_ = false;
  std::size_t error_byte_ = 0;
  std::string error_message_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_levels) {
  JsonTextError error;
  return parse_json_text(text, max_levels, /*comments=*/false, error);
}

std::optional<nlohmann::json> parse_json_text(std::string_view text, std::size_t max_levels,
                                              bool comments, JsonTextError& error) {
  // The library's lexer takes a raw NUL byte for the end of the input, so a valid text followed
  // by a NUL and anything at all would pass. A raw NUL is never JSON (not white space, and a
  // string must escape it), so such a text is refused outright.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    error = JsonTextError{JsonTextError::Kind::nul_byte, nul, ""};
    return std::nullopt;
  }
  json value;
  DepthLimitedBuilder builder(value, max_levels);
  // Strict: one value and nothing after it but white space.
  const bool parsed = json::sax_parse(text.begin(), text.end(), &builder,
                                      json::input_format_t::json, /*strict=*/true, comments);
  if (builder.too_deep()) {
    error = JsonTextError{JsonTextError::Kind::too_deep, 0, ""};
    return std::nullopt;
  }
  if (!parsed || builder.is_errored()) {
    error =
        JsonTextError{JsonTextError::Kind::syntax, builder.error_byte(), builder.error_message()};
    return std::nullopt;
  }
  return value;
}

std::string json_text(const nlohmann::json& value) {
  // One writer per thread, kept from call to call: dump() would set up a new one each time
  // (with a 512-byte indentation buffer it never uses here) and grow its text from nothing.
  thread_local std::string text;
  thread_local nlohmann::detail::serializer<json> writer(
      nlohmann::detail::output_adapter<char, std::string>(text), ' ',
      json::error_handler_t::strict);
  text.clear();
  writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  std::string result = text;
  // A large text (a mailbox answer may be megabytes) is not kept alive between calls.
  if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
  return result;
}

}  // namespace lanternfold::agents
