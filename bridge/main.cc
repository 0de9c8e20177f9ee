// The lanternfold-bridge process: MCP over standard input and output, one JSON text per line.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "agents/caller_identity.h"
#include "agents/forwarding.h"
#include "agents/mcp_session.h"
#include "agents/records.h"

int main() {
  namespace agents = lanternfold::agents;

  // A client that goes away mid-reply must not kill the bridge; the write just fails.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    // Cannot happen for SIGPIPE, and there is no one to tell: serving goes on regardless.
  }
  std::ios::sync_with_stdio(false);

  const char* key_variable = std::getenv("LANTERNFOLD_KEY");
  const std::string key = key_variable != nullptr ? key_variable : "";

  // Who launched us is asked once, before any input; every request carries it unchanged.
  const agents::AiAppCaller caller = agents::identify_caller();

  // The key and the caller live in main for the whole run, so the handler holds references.
  agents::ToolHandler handler = [&key, &caller](const std::string& tool,
                                                const nlohmann::json& arguments,
                                                const agents::McpClient& client) {
    return agents::forward_tool_call(key, caller, tool, arguments, client);
  };

  agents::McpSession session(std::move(handler));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (std::optional<std::string> reply = session.handle_line(line)) {
      // The line feed travels with the reply, so that a reply longer than the stream's buffer
      // still leaves in one write instead of the reply and a lone line feed.
      reply->push_back('\n');
      std::cout.write(reply->data(), static_cast<std::streamsize>(reply->size()));
      std::cout.flush();
    }
  }
  return 0;
}
