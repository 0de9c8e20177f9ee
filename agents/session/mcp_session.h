// The MCP server: one session per process, turning input lines into reply lines.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mailbox/records.h"
#include "agents/session/held_lines.h"
#include "bridge/line_input.h"

namespace lanternfold::agents {

// What the MCP client said of itself: at initialize for the handshake revisions, in each
// request's own metadata for MCP 2026-07-28.
struct McpClient {
  std::string name;
  std::string version;
};

// What one look at the input during a tool call found.
struct InputSeen {
  bool cancelled = false;  // a line read so far cancels the call: its wait should end
  int descriptor = -1;     // what to wait on for more input beside the outbox; -1 for nothing
};

// The input a tool call watches while it waits. `look` reads what the input has ready, without
// blocking, holds it for after the call, and says what it found; it may be called any number
// of times. Empty for a call no input can cancel: a handshake-era call, or no input lent.
struct CallInput {
  std::function<InputSeen()> look;
};

// Runs one tool call that passed the argument check, watching `input` while it waits; may
// throw.
using ToolHandler =
    std::function<AiAppAnswer(const std::string& tool, const nlohmann::json& arguments,
                              const McpClient& client, const CallInput& input)>;

// The handshake revisions the server speaks through initialize, newest first; the first is
// the default.
inline constexpr std::array<std::string_view, 4> kMcpProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The one revision served per request, without a handshake: each request names it in
// params._meta and is answered on its own.
inline constexpr std::string_view kPerRequestProtocolVersion = "2026-07-28";

// The request metadata keys of MCP 2026-07-28, and the result's key that names the server.
inline constexpr const char kProtocolVersionMetaKey[] = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char kClientCapabilitiesMetaKey[] =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char kClientInfoMetaKey[] = "io.modelcontextprotocol/clientInfo";
inline constexpr const char kServerInfoMetaKey[] = "io.modelcontextprotocol/serverInfo";

// The reply to a line that is not JSON, or that is too large to handle.
inline constexpr std::string_view kParseErrorReply =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// Deeper lines are not JSON to the session: copying, comparing or writing a value recurses
// once per level and would overflow the stack long before the parser gives up.
inline constexpr std::size_t kMaxMessageLevels = 512;

// True exactly when `message` is an object with a string method, a string or integer id, and
// params._meta an object holding "io.modelcontextprotocol/protocolVersion": such a request is
// served per request under MCP 2026-07-28; every other message belongs to the handshake era.
bool speaks_per_request_era(const nlohmann::json& message);

// One MCP server session over JSON-RPC lines, serving both eras on one process: the handshake
// revisions (initialize, ping, tools/list, tools/call) and MCP 2026-07-28 per request
// (server/discover, tools/list, tools/call). Each tool call that passes its argument check goes
// to the handler.
class McpSession {
 public:
  // A session before initialize: the client is nameless until it says otherwise.
  explicit McpSession(ToolHandler handler);

  // The reply line (without its line feed) for one input line; nothing for a blank line, a
  // message without an id (a notification) or a cancelled call. A line that is not JSON gets
  // the parse-error reply. A tool call of MCP 2026-07-28 watches `input` while it runs.
  std::optional<std::string> handle_line(std::string_view line, const LineInput& input = {});

  // The reply envelope for one parsed message, an error reply for anything but a request
  // with a valid id and method; nothing for a message without an id (a notification), and
  // nothing for a tool call of MCP 2026-07-28 that a line read from `input` cancelled.
  std::optional<nlohmann::json> handle(const nlohmann::json& message, const LineInput& input = {});

  // The MCP tool result of one call of a catalogue tool: the argument check's sentence, the
  // handler's answer, or the "could not be reached" sentence when the handler threw. Never
  // throws for the handler.
  nlohmann::json tool_result(const std::string& tool, const nlohmann::json& arguments);

  // What the client said of itself at the last initialize; empty texts before one. Requests
  // of MCP 2026-07-28 neither read nor change it.
  const McpClient& client() const;

  // What the line loop tells of the lines it holds, for the session to drop the requests a
  // later line cancels and to end the call a line cancels. Valid while the session lives.
  HeldLines held_lines();

 private:
  // The reply to a request with a valid id and method, one function per era.
  nlohmann::json handshake_reply(const nlohmann::json& id, const std::string& method,
                                 const nlohmann::json& params);
  std::optional<nlohmann::json> per_request_reply(const nlohmann::json& id,
                                                  const std::string& method,
                                                  const nlohmann::json& params,
                                                  const LineInput& input);

  // One handler per handshake-era method, each the whole reply to a request with a valid id.
  nlohmann::json on_initialize(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json on_ping(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json on_tools_list(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json on_tools_call(const nlohmann::json& id, const nlohmann::json& params);

  // One handler per MCP 2026-07-28 method, called once the request's version and
  // capabilities have passed; nothing when no reply is due (a cancelled call).
  std::optional<nlohmann::json> on_per_request_discover(const nlohmann::json& id,
                                                        const nlohmann::json& params,
                                                        const LineInput& input);
  std::optional<nlohmann::json> on_per_request_tools_list(const nlohmann::json& id,
                                                          const nlohmann::json& params,
                                                          const LineInput& input);
  std::optional<nlohmann::json> on_per_request_tools_call(const nlohmann::json& id,
                                                          const nlohmann::json& params,
                                                          const LineInput& input);

  // The tool result of one catalogue tool, with `client` and `input` handed to the handler.
  // A call that `input` shows cancelled before the handler runs never reaches it.
  nlohmann::json run_tool(const std::string& tool, const nlohmann::json& arguments,
                          const McpClient& client, const CallInput& input);

  // Keeps what the client said of itself at initialize, cut to a sensible length.
  void note_client(const nlohmann::json& params);

  ToolHandler handler_;
  McpClient client_;
  HeldRequests held_;
};

}  // namespace lanternfold::agents
