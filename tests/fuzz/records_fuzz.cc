// Reads the input as a mailbox file would be read and checks that the readers accept exactly
// what the record rules allow, and that what they accept survives a round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/record_text.h"
#include "agents/mailbox/records.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using lanternfold::agents::AiAppAnswer;
using lanternfold::agents::AiAppRequest;
using lanternfold::fuzzing::is_lower_hex_id;
using lanternfold::fuzzing::nesting_levels;
using lanternfold::fuzzing::require;
using lanternfold::fuzzing::strict_parse;
using nlohmann::json;

// Absent, not a string and empty all come out as "", so the checks below expect the readers to
// treat a member of the wrong type as if it were missing.
std::string member_text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// An empty object passes. A fraction such as 1.5 does not, because only integers count as numbers
// here, and neither does a nested object or array.
bool is_flat_arguments(const json& arguments) {
  if (!arguments.is_object()) return false;
  for (const auto& member : arguments) {
    if (!(member.is_null() || member.is_string() || member.is_boolean() ||
          member.is_number_integer())) {
      return false;
    }
  }
  return true;
}

// Compares the fields one by one; a field added to the request has to be added here too, or its
// loss in a round trip goes unnoticed.
bool same_request(const AiAppRequest& a, const AiAppRequest& b) {
  return a.id == b.id && a.key == b.key && a.tool == b.tool && a.arguments == b.arguments &&
         a.client_name == b.client_name && a.client_version == b.client_version &&
         a.caller.path == b.caller.path && a.caller.signer == b.caller.signer &&
         a.caller.team_id == b.caller.team_id && a.caller.signing_id == b.caller.signing_id &&
         a.caller.is_signer_verified == b.caller.is_signer_verified && a.sent_at == b.sent_at;
}

void check_request_reader(const json& value) {
  std::optional<AiAppRequest> request = lanternfold::agents::request_from_json(value);
  // The id and a non-empty tool are required. Arguments may be left out, but if present they must
  // be a flat object, so "arguments": null refuses the request.
  bool allowed = value.is_object() && is_lower_hex_id(member_text(value, "id")) &&
                 !member_text(value, "tool").empty() &&
                 (!value.contains("arguments") || is_flat_arguments(value["arguments"]));
  // Comparing the two booleans catches both errors: a request accepted against the rules and one
  // refused despite them.
  require(request.has_value() == allowed, "a request is read exactly when the rules allow it");
  if (!request) return;
  require(lanternfold::agents::is_request_id(request->id), "a read request has a request id");
  require(request->id == member_text(value, "id"), "the id is the file's");
  require(request->tool == member_text(value, "tool"), "the tool is the file's");
  // The key does not decide whether a request is read: a missing one, or a number in its place,
  // reads as empty text.
  require(request->key == member_text(value, "key"), "the key is the file's");
  // Any text passes, even one that is no timestamp; this reader does not judge it.
  require(request->sent_at == member_text(value, "sentAt"), "sentAt is taken as it is");
  require(request->arguments == (value.contains("arguments") ? value["arguments"] : json::object()),
          "the arguments are taken whole");
  // A caller that is missing or not an object counts as an empty one, so the path must come out
  // empty and the signer unverified, without the request being refused.
  const json caller =
      value.contains("caller") && value["caller"].is_object() ? value["caller"] : json::object();
  require(request->caller.path == member_text(caller, "path"), "the caller's path is read");
  // The text "true" and the number 1 differ from the boolean in a json comparison, so neither
  // verifies a signer.
  require(request->caller.is_signer_verified ==
              (caller.contains("isSignerVerified") && caller["isSignerVerified"] == true),
          "only the boolean true verifies a signer");

  json written = lanternfold::agents::request_to_json(*request);
  // Everything read came from valid UTF-8, so writing it back must not fail.
  std::string text = lanternfold::agents::json_text(written);
  require(text.find('\n') == std::string::npos, "a record file is one line");
  // Reads the json value rather than the text, so this round trip covers request_to_json and
  // request_from_json alone.
  std::optional<AiAppRequest> again = lanternfold::agents::request_from_json(written);
  require(again && same_request(*again, *request), "a written request reads back the same");
}

void check_answer_reader(const json& value) {
  std::optional<AiAppAnswer> answer = lanternfold::agents::answer_from_json(value);
  // Only requestId decides. A text, isRefused or data of an unexpected type never makes the answer
  // unreadable.
  bool allowed = value.is_object() && is_lower_hex_id(member_text(value, "requestId"));
  require(answer.has_value() == allowed, "an answer is read exactly when the rules allow it");
  if (!answer) return;
  require(lanternfold::agents::is_request_id(answer->request_id),
          "a read answer names a request id");
  require(answer->text == member_text(value, "text"), "the text is the file's");
  require(answer->is_refused == (value.contains("isRefused") && value["isRefused"] == true),
          "only the boolean true refuses");
  // An absent data member and an explicit null both read as null, so the two cannot be told apart
  // afterwards.
  require(answer->data == (value.contains("data") ? value["data"] : json()),
          "data is taken unchanged");
  // The text itself is not needed: the call shows that an answer just read can be written, as an
  // exception here would end the run.
  json written = lanternfold::agents::answer_to_json(*answer);
  (void)lanternfold::agents::json_text(written);
  std::optional<AiAppAnswer> again = lanternfold::agents::answer_from_json(written);
  // again is tested first, so a failed second read stops with the reason instead of dereferencing
  // an empty optional.
  require(again && again->request_id == answer->request_id &&
              again->is_refused == answer->is_refused && again->text == answer->text &&
              again->data == answer->data,
          "a written answer reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Runs on the raw input, before any parsing, so texts of any length and any bytes are tried.
  require(lanternfold::agents::is_request_id(text) == is_lower_hex_id(text),
          "is_request_id accepts exactly 32 lower-case hexadecimal digits");

  std::optional<json> object = lanternfold::agents::parsed_object(text);
  json full = strict_parse(text);
  // The outermost object is level 1: {"a":{}} has 2 levels, 16 are accepted and 17 refused. The
  // tests before it keep discarded values and other JSON types out.
  bool acceptable = !full.is_discarded() && full.is_object() && nesting_levels(full) <= 16;
  require(object.has_value() == acceptable,
          "a file is read exactly when it is one object at most 16 levels deep");
  if (object) {
    // strict_parse gives an independent second reading, so a member lost or altered by
    // parsed_object shows up here.
    require(*object == full, "the object read is the file's");
    // The same object goes to both readers, whichever record it resembles; one that holds both a
    // valid id and a valid requestId can exercise both round trips.
    check_request_reader(*object);
    check_answer_reader(*object);
  } else if (!full.is_discarded()) {
    // The readers take any JSON value, not only what the mailbox lets through.
    check_request_reader(full);
    // Arrays, plain values and objects nested too deep arrive here; for the first two, both
    // readers must return nothing.
    check_answer_reader(full);
  }
  return 0;
}
