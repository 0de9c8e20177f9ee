// Feeds every line of the input to two sessions, one whose tool handler answers in varied
// ways and one whose handler always throws, and checks each reply against what a client may
// rely on whatever it sends, in either era: the handshake revisions and MCP 2026-07-28.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/catalogue/argument_checks.h"
#include "agents/mailbox/json_text.h"
#include "agents/mailbox/utf8_text.h"
#include "agents/session/mcp_session.h"
#include "platform/staged_files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using lanternfold::agents::AiAppAnswer;
using lanternfold::agents::CallInput;
using lanternfold::agents::held_message;
using lanternfold::agents::HeldMessage;
using lanternfold::agents::McpClient;
using lanternfold::agents::McpSession;
using lanternfold::agents::speaks_per_request_era;
using lanternfold::fuzzing::nesting_levels;
using lanternfold::fuzzing::require;
using lanternfold::fuzzing::strict_parse;
using nlohmann::json;

// Compared with the whole reply byte for byte, so spacing and member order count: the keys stand
// in alphabetical order, the order in which nlohmann's default json writes an object.
constexpr std::string_view kParseErrorLine =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// The slash belongs to each name. The names are looked up as plain object keys, not as JSON
// pointers.
constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kClientInfoKey = "io.modelcontextprotocol/clientInfo";

// Built on the first call and kept for the rest of the run. Array equality goes element by
// element, so a reply that lists the same revisions in another order fails.
const json& supported_versions() {
  static const json versions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                "2024-11-05"};
  return versions;
}

// The comparison covers the whole object, so a result whose _meta holds one more member, or
// another version text, fails as well.
const json& server_meta() {
  static const json meta = {
      {"io.modelcontextprotocol/serverInfo",
       {{"name", "lanternfold"}, {"title", "Lanternfold"}, {"version", "1.0.0"}}}};
  return meta;
}

// A request of MCP 2026-07-28 as the revision defines it, said here apart from the session's
// own decision: its params hold a _meta object that names a protocol version.
bool carries_per_request_meta(const json& message) {
  // Each test guards the next: operator[] on a const json must not be given an absent key. Only
  // the presence of the version is tested, so a version of 5 still makes a per-request message,
  // which check_per_request_reply then expects to be refused with -32602.
  if (!message.is_object() || !message.contains("params")) return false;
  const json& params = message["params"];
  return params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
         params["_meta"].contains(kVersionKey);
}

// The client the last tool call handed to a handler; reset before each line.
std::optional<McpClient> handed_client;

// Answers that exercise every branch of a tool result: plain and refused, with object, array
// and null data, and texts built from what the client sent (its cut name included).
AiAppAnswer varied_answer(const std::string& tool, const json& arguments, const McpClient& client,
                          const CallInput&) {
  // Recorded before anything else, so that check_line can tell that the handler was reached and
  // with which client.
  handed_client = client;
  for (const auto& added : lanternfold::agents::app_scheduling_arguments()) {
    const auto member = arguments.find(added.name);
    // Only a boolean under such a name breaks the check; an absent member or a value of another
    // type passes.
    require(member == arguments.end() || !member->is_boolean(),
            "an app's scheduling argument is never forwarded");
  }
  // The case follows from the tool and its arguments alone, so the same call gets the same kind of
  // answer throughout a run. A hash of 7, for example, gives 7 % 5 = 2, the answer with array
  // data.
  std::size_t pick = std::hash<std::string>{}(tool + arguments.dump());
  AiAppAnswer answer;
  switch (pick % 5) {
    case 0:
      answer.text = "ok";
      break;
    case 1:
      answer.is_refused = true;
      answer.text = tool;
      answer.data = arguments;
      break;
    // Data that is not an object: check_tool_result accepts structuredContent only as an object,
    // so an array passed on bare would break that check.
    case 2:
      answer.text = arguments.dump();
      answer.data = json::array({arguments});
      break;
    // Puts the client's own text into both the text and the data, so a name cut in the middle of a
    // character would reach the reply, which must still parse.
    case 3:
      answer.text = client.name + client.version;
      answer.data = {{"client", client.name}, {"version", client.version}};
      break;
    default:
      answer.is_refused = true;
      answer.data = json::object();
      break;
  }
  return answer;
}

// The length of the tool name picks the exception: list_matters has 12 characters, 12 % 4 = 0, so
// it throws the runtime_error. Each branch throws, which is why no value is returned. The client
// is recorded first, so the checks on handed_client work for this session too.
AiAppAnswer throwing_answer(const std::string& tool, const json&, const McpClient& client,
                            const CallInput&) {
  handed_client = client;
  switch (tool.size() % 4) {
    case 0:
      // check_tool_result searches replies for the words "secret detail"; change them here and
      // there together, or that check proves nothing.
      throw std::runtime_error("secret detail that must not reach the client");
    case 1:
      throw lanternfold::platform::DiskFull();
    case 2:
      throw std::system_error(std::make_error_code(std::errc::permission_denied));
    default:
      throw std::bad_alloc();
  }
}

// An empty line counts as blank, and so does the lone \r that a CRLF line end leaves behind. Other
// control characters do not, and go on to the parser.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A text the session kept of what the client sent: valid UTF-8, the whole text when it fits
// the limit, otherwise its start, cut back by at most the three bytes of a split character.
// Empty when the client sent no text.
bool is_cut_of(const std::string& kept, const json& sent, std::size_t limit) {
  if (!lanternfold::agents::is_utf8(kept)) return false;
  if (!sent.is_string()) return kept.empty();
  const std::string& text = sent.get_ref<const std::string&>();
  // A text of exactly the limit must be kept whole; cutting starts one byte above it.
  if (text.size() <= limit) return kept == text;
  // With a limit of 60 and a four-byte character starting after byte 57, the cut falls back to 57
  // bytes, and 57 + 3 >= 60 passes; 56 bytes would fail. Adding 3 on the left avoids an unsigned
  // subtraction that would wrap for a limit below 3.
  return kept.size() <= limit && kept.size() + 3 >= limit &&
         text.compare(0, kept.size(), kept) == 0;
}

// What every reply line must be, whatever the line and the handler. Only a request of MCP
// 2026-07-28 may get -32022, the one error with data.
json checked_envelope(std::string_view reply, bool per_request) {
  require(reply.find('\n') == std::string_view::npos, "a reply is one line");
  json envelope = strict_parse(reply);
  require(!envelope.is_discarded(), "a reply parses back");
  require(envelope.is_object(), "a reply is one JSON object");
  // value() throws on anything but an object, hence the check before it. An absent member reads as
  // null, which differs from "2.0", so one comparison covers both missing and wrong.
  require(envelope.value("jsonrpc", json()) == "2.0", "a reply carries jsonrpc 2.0");
  require(envelope.contains("id"), "a reply carries an id");
  // On two booleans != means exactly one of them: a reply with both members fails, and so does one
  // with neither.
  require(envelope.contains("result") != envelope.contains("error"),
          "a reply is either a result or an error");
  // The three are jsonrpc, id and whichever of result or error is there.
  require(envelope.size() == 3, "a reply has no other members");
  if (envelope.contains("error")) {
    const json& error = envelope["error"];
    require(error.is_object(), "an error is an object");
    require(error.contains("code") && error["code"].is_number_integer(),
            "an error code is an integer");
    int code = error["code"].get<int>();
    require(code == -32700 || code == -32600 || code == -32601 || code == -32602 ||
                (per_request && code == -32022),
            "an error code is a standard one, or -32022 for a request of the per-request era");
    require(error.contains("message") && error["message"].is_string(), "an error message is text");
    // The extra member is data, with supported and requested inside it. The exact sizes make any
    // further member a failure.
    if (code == -32022) {
      require(error.size() == 3 && error.contains("data"), "-32022 carries data");
      const json& data = error["data"];
      require(data.is_object() && data.size() == 2, "-32022 data has two members");
      require(data.value("supported", json()) == supported_versions(),
              "-32022 lists the five revisions newest first");
      require(data.contains("requested") && data["requested"].is_string(),
              "-32022 says which revision was asked for");
    } else {
      require(error.size() == 2, "an error has a code and a message only");
    }
  }
  return envelope;
}

// What sets a request of the per-request era's reply: its version, its capabilities, its method.
void check_per_request_reply(const json& message, const json& envelope, std::string_view method) {
  // The caller must have seen carries_per_request_meta return true, since these lookups on a const
  // json need the members to exist.
  const json& meta = message["params"]["_meta"];
  const json& version = meta[kVersionKey];
  const auto capabilities = meta.find(kCapabilitiesKey);
  const bool servable =
      version == "2026-07-28" && capabilities != meta.end() && capabilities->is_object();
  // The branches follow the order in which the session must decide: type of the version, then its
  // value, then the capabilities. A request for 2025-06-18 without capabilities must therefore get
  // -32022, not -32602.
  if (envelope.contains("error")) {
    const json& error = envelope["error"];
    const int code = error["code"].get<int>();
    if (!version.is_string()) {
      require(code == -32602, "a version that is not text gets -32602");
    } else if (version != "2026-07-28") {
      require(code == -32022, "any other version gets -32022, before the method is looked at");
      require(is_cut_of(error["data"]["requested"].get<std::string>(), version, 60),
              "-32022 echoes the version asked for, cut at 60 bytes");
    } else if (!servable) {
      require(code == -32602, "capabilities that are not an object get -32602");
    } else {
      // Other standard errors stay allowed here, such as -32601 for a method that does not exist.
      require(code != -32022, "a servable version is never refused");
    }
    return;
  }
  require(servable, "only a servable request gets a result");
  require(method == "server/discover" || method == "tools/list" || method == "tools/call",
          "a per-request result answers discover, tools/list or tools/call only");
  const json& result = envelope["result"];
  require(result.is_object(), "a result is an object");
  require(result.value("resultType", json()) == "complete", "a per-request result is complete");
  require(result.value("_meta", json()) == server_meta(), "a per-request result names the server");
  // Leaves server/discover and tools/list, whose results must say how long and for whom they may
  // be cached.
  if (method != "tools/call") {
    require(result.contains("ttlMs") && result["ttlMs"].is_number_integer() &&
                result["ttlMs"].get<std::int64_t>() >= 0,
            "a cacheable result has a TTL of at least 0");
    require(result.value("cacheScope", json()) == "public", "the catalogue is public");
  }
  if (method == "server/discover") {
    require(result.value("supportedVersions", json()) == supported_versions(),
            "discover lists the five revisions newest first");
  }
}

void check_tool_result(const json& result, bool handler_throws, std::string_view line) {
  // Results without content, such as those of server/discover, are not tool results and pass
  // untouched.
  if (!result.is_object() || !result.contains("content")) return;
  const json& content = result["content"];
  require(content.is_array() && content.size() == 1, "a tool result has one text block");
  require(content[0].value("type", json()) == "text", "the block is of type text");
  require(content[0].contains("text") && content[0]["text"].is_string(), "the block has text");
  require(result["isError"].is_boolean(), "a tool result says whether it is an error");
  if (result.contains("structuredContent")) {
    require(result["structuredContent"].is_object(), "structured content is an object");
  }
  if (handler_throws) {
    // Holds even when the call was answered without reaching the handler, because no call can
    // succeed with a handler that always throws.
    require(result["isError"] == true, "a throwing handler never yields a success");
    std::string text = content[0]["text"];
    // A member name is echoed in full by the argument check, so only a line that does not
    // itself hold the words proves anything.
    require(line.find("secret detail") != std::string_view::npos ||
                text.find("secret detail") == std::string::npos,
            "exception text stays inside");
    require(!result.contains("structuredContent"), "a failed call carries no structured content");
  }
}

void check_line(McpSession& session, std::string_view line, bool handler_throws) {
  // A copy, so that it still shows the record as it was once handle_line has run.
  const McpClient record_before = session.client();
  handed_client.reset();
  std::optional<std::string> reply = session.handle_line(line);
  // Must come before the parse: a blank line is not valid JSON either, and would otherwise be
  // expected to get the parse error.
  if (is_blank(line)) {
    require(!reply, "a blank line gets no reply");
    return;
  }
  json message = strict_parse(line);
  // Refusing very deep values while parsing is what keeps the stack safe.
  if (message.is_discarded() || nesting_levels(message) > 512) {
    require(reply && *reply == kParseErrorLine,
            "a line that is not JSON, or is nested deeper than 512 levels, gets the parse error");
    require(held_message(line).kind == HeldMessage::Kind::kOther,
            "a held line that is not JSON to the session is only held");
    return;
  }
  require(!reply || *reply != kParseErrorLine,
          "only a line that is not JSON or too deep gets the parse error");
  // What a line held during a call is to cancellation, read apart from the whole value.
  const HeldMessage held = held_message(line);
  require((held.kind == HeldMessage::Kind::kPerRequestCall) == speaks_per_request_era(message),
          "a held line is a request of the per-request era exactly when the session serves it as "
          "one");
  if (held.kind == HeldMessage::Kind::kPerRequestCall) {
    require(held.id == message["id"], "a held request is known by its id");
  }
  // Stays null unless the line is a cancellation that names a request. It points into message,
  // which must not be changed while it is in use. find is used because operator[] on this
  // non-const json would add an absent member.
  const json* request_id = nullptr;
  if (message.is_object() && !message.contains("id") &&
      message.value("method", json()) == "notifications/cancelled") {
    const auto params = message.find("params");
    if (params != message.end() && params->is_object()) {
      const auto named = params->find("requestId");
      if (named != params->end()) request_id = &*named;
    }
  }
  // A requestId of null or 1.5 names nothing that can be cancelled, so such a line must not be
  // held as a cancellation.
  const bool cancels =
      request_id != nullptr && (request_id->is_string() || request_id->is_number_integer());
  require((held.kind == HeldMessage::Kind::kCancellation) == cancels,
          "a held line is a cancellation exactly when it names a string or integer request id");
  if (cancels) {
    require(!reply, "a cancellation is a notification and gets no reply");
    require(held.id == *request_id, "a cancellation is known by the id it names");
  }
  if (message.is_object() && message.contains("method") && message["method"].is_string()) {
    if (!message.contains("id")) {
      require(!reply, "a notification gets no reply");
      require(!speaks_per_request_era(message),
              "a notification is never a request of the per-request era");
      return;
    }
    const json& id = message["id"];
    // A request whose id is null, a fraction or a container falls through to the checks at the
    // end, where a reply is optional.
    if (id.is_string() || id.is_number_integer()) {
      require(reply.has_value(), "a request gets a reply");
      const bool per_request = carries_per_request_meta(message);
      require(speaks_per_request_era(message) == per_request,
              "the era is decided by params._meta alone");
      json envelope = checked_envelope(*reply, per_request);
      // Compared as written: a text stays that text, an integer that integer (-0 reads as 0).
      require(envelope["id"].is_string() == id.is_string() && envelope["id"].dump() == id.dump(),
              "a string or integer id comes back unchanged");
      if (envelope.contains("result")) check_tool_result(envelope["result"], handler_throws, line);
      const std::string& method = message["method"].get_ref<const std::string&>();
      if (per_request) {
        check_per_request_reply(message, envelope, method);
        // A tool that refuses still answers with a result, so this concerns only JSON-RPC errors:
        // they must be decided before the handler runs.
        require(!envelope.contains("error") || !handed_client,
                "a refused request of the per-request era never reaches the handler");
        require(session.client().name == record_before.name &&
                    session.client().version == record_before.version,
                "a request of the per-request era leaves the client record as it was");
        if (handed_client) {
          // Missing or malformed client info becomes null at each step, and is_cut_of then demands
          // an empty name or version rather than one left from the session's record.
          const json info = message["params"]["_meta"].value(kClientInfoKey, json());
          const json name = info.is_object() ? info.value("name", json()) : json();
          const json version = info.is_object() ? info.value("version", json()) : json();
          require(is_cut_of(handed_client->name, name, 200) &&
                      is_cut_of(handed_client->version, version, 60),
                  "a per-request call hands the handler the client its own request describes");
        }
      } else {
        if (envelope.contains("result") && envelope["result"].is_object()) {
          require(
              !envelope["result"].contains("resultType") && !envelope["result"].contains("_meta"),
              "a handshake-era result is as the handshake revisions know it");
        }
        if (handed_client) {
          require(handed_client->name == session.client().name &&
                      handed_client->version == session.client().version,
                  "a handshake-era call hands the handler the client record");
        }
      }
      return;
    }
  }
  // Reached by JSON that is neither a notification nor a request with a string or integer id:
  // arrays, plain values, objects without a text method, and requests with another kind of id.
  require(!handed_client, "only a request reaches the handler");
  require(!speaks_per_request_era(message), "only a request with a valid id is per-request");
  if (reply) {
    // Passing false rules out -32022, since no line that gets here belongs to the per-request era.
    json envelope = checked_envelope(*reply, false);
    if (envelope.contains("result")) check_tool_result(envelope["result"], handler_throws, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // New sessions for each input, so no client record carries over from one input to the next.
  McpSession varied(varied_answer);
  McpSession throwing(throwing_answer);
  // Lines go to one session in order, so that an initialize can set the client record that
  // later calls carry.
  std::size_t start = 0;
  // The <= gives a last, possibly empty line after the final newline. For "a\n" the first line
  // ends at 1, start becomes 2, which equals the size, and an empty line follows; start is then 3
  // and the loop ends. An empty input is likewise fed as one blank line.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    // Both sessions see the same lines. They share handed_client, which is sound only because
    // check_line resets it before handing over the line.
    check_line(varied, line, false);
    check_line(throwing, line, true);
    start = end + 1;
  }
  // Checked once after all the lines, whatever mix of initialize requests came before.
  require(varied.client().name.size() <= 200, "the client name is cut at 200 bytes");
  require(varied.client().version.size() <= 60, "the client version is cut at 60 bytes");
  return 0;
}
