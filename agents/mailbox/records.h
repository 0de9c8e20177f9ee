// Request, answer and caller records that travel through the mailbox, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// The code-signing identity of the application that launched the bridge; empty texts (and
// false) where nothing could be told.
struct AiAppCaller {
  std::string path;
  std::string signer;
  std::string team_id;
  std::string signing_id;
  bool is_signer_verified = false;

  bool operator==(const AiAppCaller&) const = default;
};

// One forwarded tool call.
struct AiAppRequest {
  std::string id;
  std::string key;
  std::string tool;
  nlohmann::json arguments = nlohmann::json::object();
  std::string client_name;
  std::string client_version;
  AiAppCaller caller;
  std::string sent_at;

  bool operator==(const AiAppRequest&) const = default;
};

// The workspace application's reply to one request, or the bridge's own refusal (which has no
// request id). `data` is the structured result: an object, or null for none.
struct AiAppAnswer {
  std::string request_id;
  bool is_refused = false;
  std::string text;
  nlohmann::json data;

  bool operator==(const AiAppAnswer&) const = default;
};

// The open record: the workspace application is running. `at` is when it was written, in
// whole seconds since the epoch; `pid` its process id.
struct WorkspaceOpenRecord {
  std::int64_t at = 0;
  std::int64_t pid = 0;

  bool operator==(const WorkspaceOpenRecord&) const = default;
};

// {"at": at, "pid": pid}.
nlohmann::json open_record_to_json(const WorkspaceOpenRecord& record);

// The open record in an open record file's object; nothing unless both members are integers
// that fit in 64 signed bits (a floating-point number does not count).
std::optional<WorkspaceOpenRecord> open_record_from_json(const nlohmann::json& value);

// True exactly for 32 lower-case hexadecimal digits.
bool is_request_id(std::string_view text);

// The request file's JSON object, every member present (arguments that are not an object are
// written as {}). Never throws for what the record holds.
nlohmann::json request_to_json(const AiAppRequest& request);

// The request in a request file's object; nothing when it is no object, its id is no request
// id, its tool is empty or its arguments are not flat (each a null, text, boolean or integer).
// Members missing or of another type read as empty text, false or an empty caller.
std::optional<AiAppRequest> request_from_json(const nlohmann::json& value);

// The answer file's JSON object, every member present. Never throws for what the record holds.
nlohmann::json answer_to_json(const AiAppAnswer& answer);

// The answer in an answer file's object; nothing when it is no object or its requestId is no
// request id. A missing text reads as empty, a missing or non-boolean isRefused as false, and
// data is taken as it is (null when missing).
std::optional<AiAppAnswer> answer_from_json(const nlohmann::json& value);

}  // namespace lanternfold::agents
