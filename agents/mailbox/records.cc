/*
 * Converts the mailbox's requests, answers and open records to JSON values and back. The writers
 * fill in every member; the readers treat the value as untrusted input, giving nothing when a
 * member they depend on is missing or malformed and a default for the rest. Text from disk goes
 * through parsed_object first, which bounds its nesting, and the resulting object then goes to the
 * reader for its record. No state is shared between calls, and no file is touched here.
 */
#include "agents/mailbox/records.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/record_text.h"

namespace lanternfold::agents {
namespace {

constexpr std::size_t kRequestIdLength = 32;
// The length of text such as 2024-03-01T09:05:07Z, whose year has exactly four digits.
constexpr std::size_t kTimestampLength = 20;
constexpr std::size_t kMaxNestingLevels = 16;

bool is_lower_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The JSON value if it is a JSON boolean; anything else reads as false.
bool flag_of(const nlohmann::json& object, const char* key) {
  const auto member = object.find(key);
  // The type is tested before get, which throws for a value of another type. The text "true" and
  // the number 1 therefore both read as false.
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

// Tool arguments are flat: each member a null, a string, a boolean or an integer.
bool are_flat_arguments(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return false;
  for (const auto& member : arguments.items()) {
    const nlohmann::json& value = member.value();
    // Unsigned values count as integers here too. A fraction such as 1.5, an array or a nested
    // object makes the whole set fail; an empty object passes.
    if (!(value.is_null() || value.is_string() || value.is_boolean() ||
          value.is_number_integer())) {
      return false;
    }
  }
  return true;
}

nlohmann::json caller_to_json(const AiAppCaller& caller) {
  nlohmann::json object = nlohmann::json::object();
  object["path"] = caller.path;
  object["signer"] = caller.signer;
  object["teamId"] = caller.team_id;
  object["signingId"] = caller.signing_id;
  object["isSignerVerified"] = caller.is_signer_verified;
  return object;
}

AiAppCaller caller_from_json(const nlohmann::json& object) {
  AiAppCaller caller;
  caller.path = text_of(object, "path");
  caller.signer = text_of(object, "signer");
  caller.team_id = text_of(object, "teamId");
  caller.signing_id = text_of(object, "signingId");
  caller.is_signer_verified = flag_of(object, "isSignerVerified");
  return caller;
}

}  // namespace

// Upper-case digits fail, so an id has one spelling, and an accepted id can hold no slash or dot
// when it becomes part of a file name.
bool is_request_id(std::string_view text) {
  if (text.size() != kRequestIdLength) return false;
  for (char c : text) {
    if (!is_lower_hex_digit(c)) return false;
  }
  return true;
}

nlohmann::json request_to_json(const AiAppRequest& request) {
  nlohmann::json object = nlohmann::json::object();
  object["id"] = request.id;
  object["key"] = request.key;
  object["tool"] = request.tool;
  // Anything but an object is written as {}, because request_from_json refuses arguments that are
  // present but no object, null included.
  object["arguments"] =
      request.arguments.is_object() ? request.arguments : nlohmann::json::object();
  object["clientName"] = request.client_name;
  object["clientVersion"] = request.client_version;
  object["caller"] = caller_to_json(request.caller);
  object["sentAt"] = request.sent_at;
  return object;
}

std::optional<AiAppRequest> request_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  AiAppRequest request;
  request.id = text_of(value, "id");
  request.key = text_of(value, "key");
  request.tool = text_of(value, "tool");
  // text_of gives "" for a missing or mistyped member, so this one test covers absent, wrongly
  // typed and malformed ids, and absent or empty tools.
  if (!is_request_id(request.id) || request.tool.empty()) return std::nullopt;

  // Leaving the member out is allowed and keeps the default arguments; only arguments that are
  // present get judged.
  if (const auto arguments = value.find("arguments"); arguments != value.end()) {
    if (!are_flat_arguments(*arguments)) return std::nullopt;
    request.arguments = *arguments;
  }
  request.client_name = text_of(value, "clientName");
  request.client_version = text_of(value, "clientVersion");
  if (const auto caller = value.find("caller"); caller != value.end() && caller->is_object()) {
    request.caller = caller_from_json(*caller);
  }
  // Kept as it stands, even when empty or no timestamp: take_request and is_request_stale deal
  // with such text, so it must not fail the request here.
  request.sent_at = text_of(value, "sentAt");
  return request;
}

nlohmann::json answer_to_json(const AiAppAnswer& answer) {
  nlohmann::json object = nlohmann::json::object();
  object["requestId"] = answer.request_id;
  object["isRefused"] = answer.is_refused;
  object["text"] = answer.text;
  object["data"] = answer.data;
  return object;
}

std::optional<AiAppAnswer> answer_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  AiAppAnswer answer;
  answer.request_id = text_of(value, "requestId");
  // Only the form of the id is checked. Whether it is the id being waited for is left to the
  // caller.
  if (!is_request_id(answer.request_id)) return std::nullopt;
  answer.is_refused = flag_of(value, "isRefused");
  answer.text = text_of(value, "text");
  if (const auto data = value.find("data"); data != value.end()) answer.data = *data;
  return answer;
}

// A missing member, one of another type and an empty string look alike to the caller, so a
// required member has to be tested for emptiness afterwards.
std::string text_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return {};
  return member->get<std::string>();
}

std::string timestamp_of(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm broken_down{};
  // A time too far out for the calendar gives empty text rather than an unset date.
  if (::gmtime_r(&time, &broken_down) == nullptr) return {};
  // As strftime's "%Y-%m-%dT%H:%M:%SZ" writes it, without the time-zone files strftime reads
  // on every call.
  char buffer[48];
  // tm_year counts from 1900 and tm_mon from 0, so 0 seconds, with 70 and 0, gives
  // 1970-01-01T00:00:00Z. The year is widened before 1900 is added so that the sum cannot overflow
  // an int.
  const int length = std::snprintf(buffer, sizeof buffer, "%lld-%02d-%02dT%02d:%02d:%02dZ",
                                   static_cast<long long>(broken_down.tm_year) + 1900,
                                   broken_down.tm_mon + 1, broken_down.tm_mday, broken_down.tm_hour,
                                   broken_down.tm_min, broken_down.tm_sec);
  // snprintf returns the length the full text needs without its closing zero, so a value equal to
  // the buffer size already means the text was cut.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::int64_t> seconds_of(std::string_view text) {
  // The length is compared first because the indexes after it, up to 19, are only valid for text
  // of that size.
  if (text.size() != kTimestampLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  // The stream parser holds each field to its range but not the day to its month, so
  // 2024-02-30 carries over to 2024-03-01 in the UTC conversion.
  std::istringstream stream{std::string(text.substr(0, kTimestampLength - 1))};
  // Keeps the parse independent of whatever global locale the process has set.
  stream.imbue(std::locale::classic());
  std::tm broken_down{};
  stream >> std::get_time(&broken_down, "%Y-%m-%dT%H:%M:%S");
  if (stream.fail() || stream.bad()) return std::nullopt;
  const std::time_t seconds = ::timegm(&broken_down);
  // timegm reports failure as -1, which is also the value of 1969-12-31T23:59:59Z, so that one
  // second gives nothing as well.
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

std::optional<nlohmann::json> parsed_object(std::string_view text) {
  std::optional<nlohmann::json> value = parse_json_text(text, kMaxNestingLevels);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

nlohmann::json open_record_to_json(const WorkspaceOpenRecord& record) {
  nlohmann::json value = nlohmann::json::object();
  value["at"] = record.at;
  value["pid"] = record.pid;
  return value;
}

std::optional<WorkspaceOpenRecord> open_record_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto at = value.find("at");
  const auto pid = value.find("pid");
  if (at == value.end() || pid == value.end()) return std::nullopt;
  // An unsigned value beyond 64 signed bits would wrap to some other time or process.
  const auto fits = [](const nlohmann::json& number) {
    // Signed values, negative ones included, always fit. An unsigned 9223372036854775807 passes
    // and 9223372036854775808 does not.
    return number.is_number_integer() &&
           (!number.is_number_unsigned() ||
            number.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
  };
  if (!fits(*at) || !fits(*pid)) return std::nullopt;
  WorkspaceOpenRecord record;
  record.at = at->get<std::int64_t>();
  record.pid = pid->get<std::int64_t>();
  return record;
}

}  // namespace lanternfold::agents
