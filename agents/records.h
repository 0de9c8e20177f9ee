// Request, answer and caller records that travel through the mailbox, with their JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// The code-signing identity of the application that launched the bridge.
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

// The workspace application's reply to one request.
struct AiAppAnswer {
  std::string request_id;
  bool is_refused = false;
  std::string text;
  nlohmann::json data;

  bool operator==(const AiAppAnswer&) const = default;
};

// True exactly for 32 lower-case hexadecimal digits.
bool is_request_id(std::string_view text);

nlohmann::json request_to_json(const AiAppRequest& request);
std::optional<AiAppRequest> request_from_json(const nlohmann::json& value);
nlohmann::json answer_to_json(const AiAppAnswer& answer);
std::optional<AiAppAnswer> answer_from_json(const nlohmann::json& value);

}  // namespace lanternfold::agents
