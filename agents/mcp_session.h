// The MCP server: one session per process, turning input lines into reply lines.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/records.h"

namespace lanternfold::agents {

// What the MCP client said of itself at initialize.
struct McpClient {
  std::string name;
  std::string version;
};

// Runs one tool call that passed the argument check; may throw.
using ToolHandler = std::function<AiAppAnswer(
    const std::string& tool, const nlohmann::json& arguments, const McpClient& client)>;

// The protocol revisions the server speaks, newest first; the first is the default.
inline constexpr std::array<std::string_view, 4> kMcpProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// One MCP server session over JSON-RPC lines: answers initialize, ping, tools/list and
// tools/call, and passes each tool call that passes its argument check to the handler.
class McpSession {
 public:
  // A session before initialize: the client is nameless until it says otherwise.
  explicit McpSession(ToolHandler handler);

  // The reply line (without its line feed) for one input line; nothing for a blank line or a
  // message without an id (a notification). A line that is not JSON gets the parse-error reply.
  std::optional<std::string> handle_line(std::string_view line);

  // The reply envelope for one parsed message, an error reply for anything but a request
  // with a valid id and method; nothing for a message without an id (a notification).
  std::optional<nlohmann::json> handle(const nlohmann::json& message);

  // The MCP tool result of one call of a catalogue tool: the argument check's sentence, the
  // handler's answer, or the "could not be reached" sentence when the handler threw. Never
  // throws for the handler.
  nlohmann::json tool_result(const std::string& tool, const nlohmann::json& arguments);

  // What the client said of itself at the last initialize; empty texts before one.
  const McpClient& client() const;

 private:
  // One handler per method, each the whole reply to a request with a valid id.
  nlohmann::json on_initialize(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json on_ping(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json on_tools_list(const nlohmann::json& id, const nlohmann::json& params);
  nlohmann::json on_tools_call(const nlohmann::json& id, const nlohmann::json& params);

  // Keeps what the client said of itself at initialize, cut to a sensible length.
  void note_client(const nlohmann::json& params);

  ToolHandler handler_;
  McpClient client_;
};

}  // namespace lanternfold::agents
