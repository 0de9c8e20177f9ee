#include "agents/session/held_lines.h"

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "agents/session/mcp_session.h"

namespace lanternfold::agents {

namespace {

using nlohmann::json;

// Reads a line as parse_json_text would (strict, at most kMaxMessageLevels deep, duplicate
// members the last one counting) but keeps only the few members that say what the line is to
// cancellation, so that a held line of megabytes costs no more than its longest string.
class HeldLineReader {
 public:
  HeldMessage message() const {
    HeldMessage held;
    if (!top_is_object_) return held;
    if (method_ && id_ && params_are_object_ && meta_is_object_ && meta_names_version_) {
      held.kind = HeldMessage::Kind::kPerRequestCall;
      held.id = *id_;
    } else if (!has_id_ && method_ == "notifications/cancelled" && params_are_object_ &&
               request_id_) {
      // A cancellation carries no protocol version of its own: the request it names decides.
      held.kind = HeldMessage::Kind::kCancellation;
      held.id = *request_id_;
    }
    return held;
  }

  bool null() { return scalar(); }
  bool boolean(bool /*value*/) { return scalar(); }
  bool number_integer(json::number_integer_t value) { return id_value(value); }
  bool number_unsigned(json::number_unsigned_t value) { return id_value(value); }
  bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) {
    return scalar();
  }
  bool string(json::string_t& value) {
    if (levels_ == 1 && key_ == "method") {
      method_ = std::move(value);
      return true;
    }
    return id_value(std::move(value));
  }
  bool binary(json::binary_t& /*value*/) { return scalar(); }

  bool key(json::string_t& name) {
    if (levels_ == 1) {
      key_ = std::move(name);
      if (key_ == "method") method_.reset();
      if (key_ == "id") {
        has_id_ = true;
        id_.reset();
      }
      if (key_ == "params") {
        params_are_object_ = meta_is_object_ = meta_names_version_ = false;
        request_id_.reset();
      }
    } else if (levels_ == 2 && in_params_) {
      params_key_ = std::move(name);
      if (params_key_ == "_meta") meta_is_object_ = meta_names_version_ = false;
      if (params_key_ == "requestId") request_id_.reset();
    } else if (levels_ == 3 && in_meta_ && name == kProtocolVersionMetaKey) {
      meta_names_version_ = true;
    }
    return true;
  }

  bool start_object(std::size_t /*members*/) {
    if (!enter_level()) return false;
    if (levels_ == 1) top_is_object_ = true;
    if (levels_ == 2) {
      in_params_ = key_ == "params";
      params_are_object_ = params_are_object_ || in_params_;
    }
    if (levels_ == 3) {
      in_meta_ = in_params_ && params_key_ == "_meta";
      meta_is_object_ = meta_is_object_ || in_meta_;
    }
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    if (!enter_level()) return false;
    if (levels_ == 2) in_params_ = false;
    if (levels_ == 3) in_meta_ = false;
    return true;
  }
  bool end_object() { return leave_level(); }
  bool end_array() { return leave_level(); }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& /*error*/) {
    return false;
  }

 private:
  bool enter_level() {
    if (levels_ == kMaxMessageLevels) return false;
    ++levels_;
    return true;
  }
  bool leave_level() {
    if (levels_ == 2) in_params_ = false;
    if (levels_ == 3) in_meta_ = false;
    --levels_;
    return true;
  }

  bool scalar() { return true; }

  // A string or an integer may be the request's id or the id a cancellation names; any other
  // is passed over without a copy.
  template <class Value>
  bool id_value(Value&& value) {
    if (levels_ == 1 && key_ == "id") id_ = json(std::forward<Value>(value));
    if (levels_ == 2 && in_params_ && params_key_ == "requestId") {
      request_id_ = json(std::forward<Value>(value));
    }
    return true;
  }

  std::size_t levels_ = 0;
  std::string key_;         // the top-level member being read
  std::string params_key_;  // the member of params being read
  bool in_params_ = false;  // the object open at level 2 is params
  bool in_meta_ = false;    // the object open at level 3 is params._meta

  bool top_is_object_ = false;
  std::optional<std::string> method_;  // when it is a string
  bool has_id_ = false;
  std::optional<json> id_;  // when it is a string or an integer
  bool params_are_object_ = false;
  bool meta_is_object_ = false;
  bool meta_names_version_ = false;
  std::optional<json> request_id_;  // when it is a string or an integer
};

}  // namespace

HeldMessage held_message(std::string_view line) {
  // As for any line: a raw NUL would end the library's input early.
  if (line.find('\0') != std::string_view::npos) return {};
  HeldLineReader reader;
  const bool parsed = json::sax_parse(line.begin(), line.end(), &reader, json::input_format_t::json,
                                      /*strict=*/true,
                                      /*ignore_comments=*/false);
  return parsed ? reader.message() : HeldMessage{};
}

void note_held_line(HeldRequests& held, std::string_view line) noexcept {
  const std::uint64_t at = held.cut++;
  try {
    HeldMessage message = held_message(line);
    if (message.kind == HeldMessage::Kind::kPerRequestCall) {
      held.requests.push_back(HeldRequests::Request{at, std::move(message.id), false});
      return;
    }
    if (message.kind != HeldMessage::Kind::kCancellation) return;
    for (auto request = held.requests.rbegin(); request != held.requests.rend(); ++request) {
      if (!request->dropped && request->id == message.id) {
        request->dropped = true;
        return;
      }
    }
    held.cancellations.push_back(std::move(message.id));
  } catch (const std::bad_alloc&) {
    // Not read, only held: it is answered like any line.
  }
}

bool hand_on_held_line(HeldRequests& held) noexcept {
  const std::uint64_t at = held.handed++;
  held.cancellations.clear();  // a cancellation never names a request that comes after it
  while (!held.requests.empty() && held.requests.front().line < at) held.requests.pop_front();
  if (held.requests.empty() || held.requests.front().line != at) return true;
  const bool dropped = held.requests.front().dropped;
  held.requests.pop_front();
  return !dropped;
}

bool cancels_running_line(const HeldRequests& held, const json& id) {
  for (const json& named : held.cancellations) {
    if (named == id) return true;
  }
  return false;
}

}  // namespace lanternfold::agents
