#include "agents/session/mcp_session.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/catalogue/argument_checks.h"
#include "agents/catalogue/tool_catalogue.h"
#include "agents/mailbox/json_text.h"
#include "agents/mailbox/utf8_text.h"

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

constexpr const char* kVersionKey = kProtocolVersionMetaKey;
constexpr const char* kCapabilitiesKey = kClientCapabilitiesMetaKey;
constexpr const char* kClientInfoKey = kClientInfoMetaKey;
constexpr const char* kServerInfoKey = kServerInfoMetaKey;

// The error code MCP 2026-07-28 gives a request whose revision the server does not serve.
constexpr std::int32_t kUnsupportedVersionCode = -32022;

constexpr const char* kVersionNotText = "A request's protocol version must be a string.";
constexpr const char* kUnsupportedVersion =
    "Unsupported protocol version: 2026-07-28 is served per request; the handshake revisions "
    "are reached through initialize.";
constexpr const char* kNoCapabilities = "A request needs the client's capabilities as an object.";

// Caching hints for server/discover and tools/list. The catalogue, the capabilities and the
// instructions are the same for every user and every connection key (what a connection may
// see is decided by the workspace when a call arrives), so any cache may share them: public.
// They change only with a new binary, and a new binary is a new process, so within a process
// the answer never goes stale; a day bounds how long a client that keeps its cache across
// restarts can hold on to the catalogue of a binary it no longer runs.
constexpr std::int64_t kCatalogueTtlMs = 24 * 60 * 60 * 1000;
constexpr const char* kCatalogueCacheScope = "public";

// Only the errors of MCP 2026-07-28 carry `data`; a handshake-era error has exactly a code
// and a message.
json error_reply(const json& id, std::int32_t code, const std::string& message,
                 std::optional<json> data = std::nullopt) {
  json error = {{"code", code}, {"message", message}};
  if (data) error["data"] = std::move(*data);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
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

// Who this server is, as initialize and every result of MCP 2026-07-28 say it. Built once:
// every per-request result carries it.
const json& server_identity() {
  static const json identity = {
      {"name", "lanternfold"}, {"title", "Lanternfold"}, {"version", kServerVersion}};
  return identity;
}

json server_capabilities() {
  return {{"tools", {{"listChanged", false}}}};
}

// Every revision the server speaks, newest first: the one served per request, then the
// handshake revisions.
const json& supported_versions() {
  static const json versions = [] {
    json all = json::array({kPerRequestProtocolVersion});
    for (std::string_view version : kMcpProtocolVersions) all.push_back(version);
    return all;
  }();
  return versions;
}

// What MCP 2026-07-28 adds to every result: its type and the server's identity.
json complete_result(json result) {
  static const json meta = {{kServerInfoKey, server_identity()}};
  result["resultType"] = "complete";
  result["_meta"] = meta;
  return result;
}

void add_cache_hints(json& result) {
  result["ttlMs"] = kCatalogueTtlMs;
  result["cacheScope"] = kCatalogueCacheScope;
}

// Takes over the members of `info` that are strings, each cut to its limit; members of
// other types, and other members, leave the record as it is.
void take_client_info(McpClient& client, const json& info) {
  const auto client_name = info.find("name");
  if (client_name != info.end() && client_name->is_string()) {
    client.name = utf8_prefix(client_name->get_ref<const std::string&>(), 200);
  }
  const auto client_version = info.find("version");
  if (client_version != info.end() && client_version->is_string()) {
    client.version = utf8_prefix(client_version->get_ref<const std::string&>(), 60);
  }
}

// The client as one MCP 2026-07-28 request describes itself; empty texts for what it leaves
// out or gives in another type.
McpClient request_client(const json& meta) {
  McpClient client;
  const auto info = meta.find(kClientInfoKey);
  if (info != meta.end() && info->is_object()) take_client_info(client, *info);
  return client;
}

// The refusal of an MCP 2026-07-28 request whose version or capabilities cannot be served,
// checked before its method so that a probe with another version never looks like a
// handshake-era server; nothing when the request may go on. No client capability is needed.
std::optional<json> per_request_refusal(const json& id, const json& meta) {
  const json& version = meta.at(kVersionKey);
  if (!version.is_string()) return error_reply(id, -32602, kVersionNotText);
  const std::string& requested = version.get_ref<const std::string&>();
  if (requested != kPerRequestProtocolVersion) {
    return error_reply(
        id, kUnsupportedVersionCode, kUnsupportedVersion,
        json{{"supported", supported_versions()}, {"requested", utf8_prefix(requested, 60)}});
  }
  const auto capabilities = meta.find(kCapabilitiesKey);
  if (capabilities == meta.end() || !capabilities->is_object()) {
    return error_reply(id, -32602, kNoCapabilities);
  }
  return std::nullopt;
}

bool is_catalogue_tool(const json& name) {
  for (const json& entry : mcp_tools()) {
    if (entry.at("name") == name) return true;
  }
  return false;
}

// The JSON-RPC refusal of a tool call that names no catalogue tool; nothing when it names one.
std::optional<json> tool_name_refusal(const json& id, const json& params) {
  const auto tool = params.find("name");
  if (tool == params.end() || !tool->is_string()) {
    return error_reply(id, -32602, "A tool call needs the tool's name.");
  }
  if (!is_catalogue_tool(*tool)) {
    return error_reply(id, -32602,
                       "Unknown tool: " + utf8_prefix(tool->get_ref<const std::string&>(), 60));
  }
  return std::nullopt;
}

// The call's arguments as given; absent or null arguments are an empty object.
const json& call_arguments(const json& params) {
  const auto arguments = params.find("arguments");
  return arguments == params.end() || arguments->is_null() ? empty_object() : *arguments;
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

bool speaks_per_request_era(const json& message) {
  if (!message.is_object()) return false;
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return false;
  const auto id = message.find("id");
  if (id == message.end() || !(id->is_string() || id->is_number_integer())) return false;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  const auto meta = params->find("_meta");
  return meta != params->end() && meta->is_object() && meta->contains(kVersionKey);
}

McpSession::McpSession(ToolHandler handler) : handler_(std::move(handler)) {}

const McpClient& McpSession::client() const {
  return client_;
}

HeldLines McpSession::held_lines() {
  HeldLines lines;
  lines.cut = [this](std::string_view line) { note_held_line(held_, line); };
  lines.hand_on = [this] { return hand_on_held_line(held_); };
  return lines;
}

std::optional<std::string> McpSession::handle_line(std::string_view line, const LineInput& input) {
  if (is_blank(line)) return std::nullopt;
  std::optional<json> message = parse_json_text(line, kMaxMessageLevels);
  if (!message) return std::string(kParseErrorReply);
  std::optional<json> reply = handle(*message, input);
  if (!reply) return std::nullopt;
  return reply_text(*reply);
}

std::optional<json> McpSession::handle(const json& message, const LineInput& input) {
  held_.cancellations.clear();  // only those held while this message is handled count for it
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

  // The one place where the era is decided: each request on its own, whatever came before.
  const std::string& name = method->get_ref<const std::string&>();
  if (speaks_per_request_era(message))
    return per_request_reply(*id, name, params_of(message), input);
  return handshake_reply(*id, name, params_of(message));
}

json McpSession::handshake_reply(const json& id, const std::string& method, const json& params) {
  using Method = json (McpSession::*)(const json& id, const json& params);
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"initialize", &McpSession::on_initialize},
      {"ping", &McpSession::on_ping},
      {"tools/list", &McpSession::on_tools_list},
      {"tools/call", &McpSession::on_tools_call},
  };
  for (const auto& [method_name, run] : kMethods) {
    if (method == method_name) return (this->*run)(id, params);
  }
  return error_reply(id, -32601, "Method not found: " + utf8_prefix(method, 60));
}

// MCP 2026-07-28 removed ping, logging/setLevel and initialize; they, like whatever the
// bridge does not offer, are methods it does not have.
std::optional<json> McpSession::per_request_reply(const json& id, const std::string& method,
                                                  const json& params, const LineInput& input) {
  if (std::optional<json> refusal = per_request_refusal(id, params.at("_meta"))) return *refusal;
  using Method =
      std::optional<json> (McpSession::*)(const json& id, const json& params, const LineInput&);
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"server/discover", &McpSession::on_per_request_discover},
      {"tools/list", &McpSession::on_per_request_tools_list},
      {"tools/call", &McpSession::on_per_request_tools_call},
  };
  for (const auto& [method_name, run] : kMethods) {
    if (method == method_name) return (this->*run)(id, params, input);
  }
  return error_reply(id, -32601, "Method not found: " + utf8_prefix(method, 60));
}

json McpSession::on_initialize(const json& id, const json& params) {
  note_client(params);
  return result_reply(id, {{"protocolVersion", std::string(chosen_protocol_version(params))},
                           {"capabilities", server_capabilities()},
                           {"serverInfo", server_identity()},
                           {"instructions", kInstructions}});
}

json McpSession::on_ping(const json& id, const json& /*params*/) {
  return result_reply(id, json::object());
}

json McpSession::on_tools_list(const json& id, const json& /*params*/) {
  return result_reply(id, {{"tools", mcp_tools()}});
}

json McpSession::on_tools_call(const json& id, const json& params) {
  if (std::optional<json> refusal = tool_name_refusal(id, params)) return *refusal;
  const std::string& tool = params.at("name").get_ref<const std::string&>();
  // The input is not watched: a cancellation changes nothing for a handshake-era call.
  return result_reply(id, run_tool(tool, call_arguments(params), client_, CallInput{}));
}

std::optional<json> McpSession::on_per_request_discover(const json& id, const json& /*params*/,
                                                        const LineInput& /*input*/) {
  json result(json::value_t::object);
  result["supportedVersions"] = supported_versions();
  result["capabilities"] = server_capabilities();
  result["serverInfo"] = server_identity();
  result["instructions"] = kInstructions;
  add_cache_hints(result);
  return result_reply(id, complete_result(std::move(result)));
}

// A cursor is ignored: the catalogue is one page.
std::optional<json> McpSession::on_per_request_tools_list(const json& id, const json& /*params*/,
                                                          const LineInput& /*input*/) {
  json result(json::value_t::object);
  result["tools"] = mcp_tools();
  add_cache_hints(result);
  return result_reply(id, complete_result(std::move(result)));
}

// The client record of the session is neither read nor written: the handler sees the client
// as this request describes itself. While the call runs it watches the input for a
// cancellation naming this request's id; a cancelled call gets no reply at all, whatever the
// handler made of it.
std::optional<json> McpSession::on_per_request_tools_call(const json& id, const json& params,
                                                          const LineInput& input) {
  if (std::optional<json> refusal = tool_name_refusal(id, params)) return *refusal;
  const std::string& tool = params.at("name").get_ref<const std::string&>();
  const McpClient client = request_client(params.at("_meta"));
  bool cancelled = false;
  CallInput call_input;
  if (input.look) {
    call_input.look = [this, &input, &id, &cancelled] {
      InputSeen seen;
      seen.descriptor = input.look();
      seen.cancelled = cancels_running_line(held_, id);
      cancelled = cancelled || seen.cancelled;
      return seen;
    };
  }
  json result = run_tool(tool, call_arguments(params), client, call_input);
  if (cancelled) return std::nullopt;
  return result_reply(id, complete_result(std::move(result)));
}

void McpSession::note_client(const json& params) {
  const auto info = params.find("clientInfo");
  if (info != params.end() && info->is_object()) take_client_info(client_, *info);
}

json McpSession::tool_result(const std::string& tool, const json& arguments) {
  return run_tool(tool, arguments, client_, CallInput{});
}

json McpSession::run_tool(const std::string& tool, const json& given, const McpClient& client,
                          const CallInput& input) {
  // What an app adds for its own scheduling is the app's business: neither checked nor forwarded.
  const json arguments = without_app_scheduling_arguments(given);
  if (std::optional<std::string> problem = mcp_argument_problem(tool, arguments)) {
    return text_result(*problem, true, nullptr);
  }
  AiAppAnswer answer;
  try {
    // A cancellation that came with the call, or while it waited its turn, spares the
    // workspace a request nobody wants answered.
    if (input.look && input.look().cancelled) return json::object();
    answer = handler_(tool, arguments, client, input);
  } catch (const std::exception&) {
    // Whatever went wrong, its own words are not for the AI application.
    return text_result(kUnreachable, true, nullptr);
  }
  return text_result(answer.text, answer.is_refused, std::move(answer.data));
}

}  // namespace lanternfold::agents
