#include "agents/mcp_session.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "agents/argument_checks.h"
#include "agents/json_text.h"
#include "agents/tool_catalogue.h"

namespace lanternfold::agents {

namespace {

using nlohmann::json;

constexpr const char* kServerVersion = "1.0.0";

constexpr const char* kInstructions =
    "Lanternfold is a legal workspace on this computer. Through this connection you may list the "
    "Matters the lawyer chose to share with you and their agents, and propose a new agent for "
    "one of those Matters. A proposal does nothing until the lawyer reviews and approves it in "
    "Lanternfold, choosing there which folder it may read, when it runs and which model it uses. "
    "You may read how an agent's runs went (counts and states, never the documents), and pause "
    "an agent only where the lawyer allowed it. You cannot read documents, choose files or "
    "folders, or change, run or approve agents through this connection.";

constexpr const char* kUnreachable =
    "Lanternfold could not be reached. Nothing was changed; ask again.";

// Deeper lines are refused while parsing: copying, comparing or writing a value recurses
// once per level and would overflow the stack long before the parser gives up.
constexpr std::size_t kMaxLevels = 512;

json error_reply(const json& id, std::int32_t code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Built member by member: a braced list would build and copy a temporary array per member.
json result_reply(const json& id, json result) {
  json reply(json::value_t::object);
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

// The structured data is taken by value: an answer's data may be megabytes, and the caller's
// copy is not needed afterwards.
json text_result(const std::string& text, bool is_error, json data) {
  json result = {{"content", json::array({{{"type", "text"}, {"text", text}}})},
                 {"isError", is_error}};
  if (data.is_object()) result["structuredContent"] = std::move(data);
  return result;
}

// Stands in for absent params or arguments without copying the ones that are there.
const json& empty_object() {
  static const json empty = json::object();
  return empty;
}

// At most `limit` bytes, cut back to the start of a character so that the text stays valid
// UTF-8: replies and mailbox files refuse to be written otherwise.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_blank(std::string_view line) {
  for (char byte : line) {
    if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n') return false;
  }
  return true;
}

// The message's params when they are an object; an empty object otherwise.
const json& params_of(const json& message) {
  const auto params = message.find("params");
  return params != message.end() && params->is_object() ? *params : empty_object();
}

// The revision the client asked for when the server speaks it; the newest otherwise.
std::string_view chosen_protocol_version(const json& params) {
  const auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string()) return kMcpProtocolVersions.front();
  for (std::string_view version : kMcpProtocolVersions) {
    if (requested->get_ref<const std::string&>() == version) return version;
  }
  return kMcpProtocolVersions.front();
}

bool is_catalogue_tool(const json& name) {
  for (const json& entry : mcp_tools()) {
    if (entry.at("name") == name) return true;
  }
  return false;
}

std::string reply_text(const json& reply) {
  try {
    return json_text(reply);
  } catch (const json::exception&) {
    // Only a tool handler's own text can carry invalid UTF-8; the answer is still worth
    // delivering, with the broken bytes shown as replacement characters.
    return reply.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  }
}

}  // namespace

McpSession::McpSession(ToolHandler handler) : handler_(std::move(handler)) {}

const McpClient& McpSession::client() const {
  return client_;
}

std::optional<std::string> McpSession::handle_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  std::optional<json> message = parse_json_text(line, kMaxLevels);
  if (!message) return reply_text(error_reply(nullptr, -32700, "Parse error"));
  std::optional<json> reply = handle(*message);
  if (!reply) return std::nullopt;
  return reply_text(*reply);
}

std::optional<json> McpSession::handle(const json& message) {
  if (!message.is_object()) {
    return error_reply(nullptr, -32600, "A message must be one JSON-RPC object.");
  }
  const auto method = message.find("method");
  const auto id = message.find("id");
  if (method == message.end() || !method->is_string()) {
    // This also answers a JSON-RPC response that the client sent our way.
    if (id == message.end()) return std::nullopt;
    return error_reply(*id, -32600, "A request needs a method.");
  }
  if (id == message.end()) return std::nullopt;  // a notification
  if (!id->is_string() && !id->is_number_integer()) {
    return error_reply(nullptr, -32600, "A request id must be a string or an integer.");
  }

  using Method = json (McpSession::*)(const json& id, const json& params);
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"initialize", &McpSession::on_initialize},
      {"ping", &McpSession::on_ping},
      {"tools/list", &McpSession::on_tools_list},
      {"tools/call", &McpSession::on_tools_call},
  };
  const std::string& name = method->get_ref<const std::string&>();
  for (const auto& [method_name, run] : kMethods) {
    if (name == method_name) return (this->*run)(*id, params_of(message));
  }
  return error_reply(*id, -32601, "Method not found: " + utf8_prefix(name, 60));
}

json McpSession::on_initialize(const json& id, const json& params) {
  note_client(params);
  return result_reply(
      id, {{"protocolVersion", std::string(chosen_protocol_version(params))},
           {"capabilities", {{"tools", {{"listChanged", false}}}}},
           {"serverInfo",
            {{"name", "lanternfold"}, {"title", "Lanternfold"}, {"version", kServerVersion}}},
           {"instructions", kInstructions}});
}

json McpSession::on_ping(const json& id, const json& /*params*/) {
  return result_reply(id, json::object());
}

json McpSession::on_tools_list(const json& id, const json& /*params*/) {
  return result_reply(id, {{"tools", mcp_tools()}});
}

json McpSession::on_tools_call(const json& id, const json& params) {
  const auto tool = params.find("name");
  if (tool == params.end() || !tool->is_string()) {
    return error_reply(id, -32602, "A tool call needs the tool's name.");
  }
  const std::string& tool_name = tool->get_ref<const std::string&>();
  if (!is_catalogue_tool(*tool)) {
    return error_reply(id, -32602, "Unknown tool: " + utf8_prefix(tool_name, 60));
  }
  const auto arguments = params.find("arguments");
  const json& given =
      arguments == params.end() || arguments->is_null() ? empty_object() : *arguments;
  return result_reply(id, tool_result(tool_name, given));
}

void McpSession::note_client(const json& params) {
  const auto info = params.find("clientInfo");
  if (info == params.end() || !info->is_object()) return;
  const auto client_name = info->find("name");
  if (client_name != info->end() && client_name->is_string()) {
    client_.name = utf8_prefix(client_name->get_ref<const std::string&>(), 200);
  }
  const auto client_version = info->find("version");
  if (client_version != info->end() && client_version->is_string()) {
    client_.version = utf8_prefix(client_version->get_ref<const std::string&>(), 60);
  }
}

json McpSession::tool_result(const std::string& tool, const json& arguments) {
  if (std::optional<std::string> problem = mcp_argument_problem(tool, arguments)) {
    return text_result(*problem, true, nullptr);
  }
  AiAppAnswer answer;
  try {
    answer = handler_(tool, arguments, client_);
  } catch (const std::exception&) {
    // Whatever went wrong, its own words are not for the AI application.
    return text_result(kUnreachable, true, nullptr);
  }
  return text_result(answer.text, answer.is_refused, std::move(answer.data));
}

}  // namespace lanternfold::agents
