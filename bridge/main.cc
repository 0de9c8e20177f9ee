// The lanternfold-bridge process: MCP over standard input and output, one JSON text per line.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mailbox/records.h"
#include "agents/mailbox/utf8_text.h"
#include "agents/session/caller_identity.h"
#include "agents/session/forwarding.h"
#include "agents/session/mcp_session.h"
#include "bridge/line_loop.h"
#include "platform/interruption.h"

namespace {

// A key that a request file cannot carry (it is not UTF-8) is no usable key: the user is told
// to copy the setup again, instead of every call failing in a way asking again never cures.
std::string usable_key(const char* variable) {
  if (variable == nullptr || !lanternfold::agents::is_utf8(variable)) return "";
  return variable;
}

}  // namespace

int main() {
  namespace agents = lanternfold::agents;

  // Before anything changes them: which of the signals that end a call the launcher ignored.
  lanternfold::platform::note_start_dispositions();

  // A client that goes away mid-reply must not kill the bridge; the write just fails.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    // Cannot happen for SIGPIPE, and there is no one to tell: serving goes on regardless.
  }

  const std::string key = usable_key(std::getenv("LANTERNFOLD_KEY"));

  // Who launched us is asked once, before any input; every request carries it unchanged.
  const agents::AiAppCaller caller = agents::identify_caller();

  // The key and the caller live in main for the whole run, so the handler holds references.
  agents::ToolHandler handler =
      [&key, &caller](const std::string& tool, const nlohmann::json& arguments,
                      const agents::McpClient& client, const agents::CallInput& input) {
        return agents::forward_tool_call(key, caller, tool, arguments, client, input);
      };

  agents::McpSession session(std::move(handler));
  // Input ends at its end or at a read error; either way the bridge has nothing more to do. A
  // call of MCP 2026-07-28 keeps reading it while it waits, on this one thread.
  agents::run_line_loop(
      agents::standard_line_io(),
      [&session](std::string_view line, const agents::LineInput& input) {
        return session.handle_line(line, input);
      },
      agents::kParseErrorReply, session.held_lines());
  return 0;
}
