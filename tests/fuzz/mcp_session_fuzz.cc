// Feeds every line of the input to two sessions, one whose tool handler answers in varied
// ways and one whose handler always throws, and checks each reply against what a client may
// rely on whatever it sends.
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

#include "agents/json_text.h"
#include "agents/mcp_session.h"
#include "platform/staged_files.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using lanternfold::agents::AiAppAnswer;
using lanternfold::agents::McpClient;
using lanternfold::agents::McpSession;
using lanternfold::fuzzing::nesting_levels;
using lanternfold::fuzzing::require;
using lanternfold::fuzzing::strict_parse;
using nlohmann::json;

constexpr std::string_view kParseErrorLine =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// Answers that exercise every branch of a tool result: plain and refused, with object, array
// and null data, and texts built from what the client sent (its cut name included).
AiAppAnswer varied_answer(const std::string& tool, const json& arguments, const McpClient& client) {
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
    case 2:
      answer.text = arguments.dump();
      answer.data = json::array({arguments});
      break;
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

AiAppAnswer throwing_answer(const std::string& tool, const json&, const McpClient&) {
  switch (tool.size() % 4) {
    case 0:
      throw std::runtime_error("secret detail that must not reach the client");
    case 1:
      throw lanternfold::platform::DiskFull();
    case 2:
      throw std::system_error(std::make_error_code(std::errc::permission_denied));
    default:
      throw std::bad_alloc();
  }
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// What every reply line must be, whatever the line and the handler.
json checked_envelope(std::string_view reply) {
  require(reply.find('\n') == std::string_view::npos, "a reply is one line");
  json envelope = strict_parse(reply);
  require(!envelope.is_discarded(), "a reply parses back");
  require(envelope.is_object(), "a reply is one JSON object");
  require(envelope.value("jsonrpc", json()) == "2.0", "a reply carries jsonrpc 2.0");
  require(envelope.contains("id"), "a reply carries an id");
  require(envelope.contains("result") != envelope.contains("error"),
          "a reply is either a result or an error");
  require(envelope.size() == 3, "a reply has no other members");
  if (envelope.contains("error")) {
    const json& error = envelope["error"];
    require(error.is_object() && error.size() == 2, "an error has a code and a message");
    require(error["code"].is_number_integer(), "an error code is an integer");
    int code = error["code"].get<int>();
    require(code == -32700 || code == -32600 || code == -32601 || code == -32602,
            "an error code is a standard one");
    require(error["message"].is_string(), "an error message is text");
  }
  return envelope;
}

void check_tool_result(const json& result, bool handler_throws, std::string_view line) {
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
  std::optional<std::string> reply = session.handle_line(line);
  if (is_blank(line)) {
    require(!reply, "a blank line gets no reply");
    return;
  }
  json message = strict_parse(line);
  // Refusing very deep values while parsing is what keeps the stack safe.
  if (message.is_discarded() || nesting_levels(message) > 512) {
    require(reply && *reply == kParseErrorLine,
            "a line that is not JSON, or is nested deeper than 512 levels, gets the parse error");
    return;
  }
  require(!reply || *reply != kParseErrorLine,
          "only a line that is not JSON or too deep gets the parse error");
  if (message.is_object() && message.contains("method") && message["method"].is_string()) {
    if (!message.contains("id")) {
      require(!reply, "a notification gets no reply");
      return;
    }
    const json& id = message["id"];
    if (id.is_string() || id.is_number_integer()) {
      require(reply.has_value(), "a request gets a reply");
      json envelope = checked_envelope(*reply);
      // Compared as written: a text stays that text, an integer that integer (-0 reads as 0).
      require(envelope["id"].is_string() == id.is_string() && envelope["id"].dump() == id.dump(),
              "a string or integer id comes back unchanged");
      if (envelope.contains("result")) check_tool_result(envelope["result"], handler_throws, line);
      return;
    }
  }
  if (reply) {
    json envelope = checked_envelope(*reply);
    if (envelope.contains("result")) check_tool_result(envelope["result"], handler_throws, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  McpSession varied(varied_answer);
  McpSession throwing(throwing_answer);
  // Lines go to one session in order, so that an initialize can set the client record that
  // later calls carry.
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    check_line(varied, line, false);
    check_line(throwing, line, true);
    start = end + 1;
  }
  require(varied.client().name.size() <= 200, "the client name is cut at 200 bytes");
  require(varied.client().version.size() <= 60, "the client version is cut at 60 bytes");
  return 0;
}
