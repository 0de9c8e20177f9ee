#include "doctor/live_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/session/mcp_session.h"
#include "doctor/wording.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kPerRequestVersion(agents::kPerRequestProtocolVersion);
const std::string kHandshakeVersion(agents::kMcpProtocolVersions.front());

// What the doctor says of itself as an MCP client.
json client_info() {
  return {{"name", "lanternfold-doctor"}, {"version", "1.0.0"}};
}

std::string milliseconds_since(Clock::time_point start) {
  const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  char text[32];
  std::snprintf(text, sizeof text, spent.count() < 10 ? "%.1f ms" : "%.0f ms", spent.count());
  return text;
}

json meta() {
  return {{agents::kProtocolVersionMetaKey, kPerRequestVersion},
          {agents::kClientCapabilitiesMetaKey, json::object()},
          {agents::kClientInfoMetaKey, client_info()}};
}

std::string request_line(int id, const std::string& method, const json& params) {
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

// One run of the bridge as AI apps start it.
struct LiveRun {
  const char* id;   // the check's id
  const char* how;  // how it was started, for the report
  Environment environment;
};

// What one request got: the reply's result, or what went wrong in words.
struct Reply {
  std::optional<json> result;
  std::string trouble;
  std::string took;
};

Reply ask(LiveProcess& process, int id, const std::string& method, const json& params,
          std::chrono::milliseconds wait) {
  Reply reply;
  const Clock::time_point start = Clock::now();
  if (!process.send_line(request_line(id, method, params))) {
    reply.trouble = "stopped reading before " + method;
    return reply;
  }
  const Clock::time_point until = start + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::optional<std::string> line =
        process.read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) {
      const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(wait);
      std::ostringstream text;
      text << "no answer to " << method << " within " << seconds.count() << " s";
      reply.trouble = text.str();
      return reply;
    }
    const json message = json::parse(*line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      reply.trouble = "answered " + method + " with a line that is not JSON: " + quoted(cut(*line));
      return reply;
    }
    if (message.value("id", json()) != json(id)) continue;  // not the answer to this request
    reply.took = milliseconds_since(start);
    if (message.contains("error")) {
      const json& error = message["error"];
      const std::string text =
          error.is_object() && error.contains("message") && error["message"].is_string()
              ? error["message"].get<std::string>()
              : error.dump();
      reply.trouble = "answered " + method + " with the error " + quoted(cut(text));
      return reply;
    }
    if (!message.contains("result") || !message["result"].is_object()) {
      reply.trouble = "answered " + method + " without a result";
      return reply;
    }
    reply.result = message["result"];
    return reply;
  }
}

std::string first_line(const std::string& text) {
  return cut(text.substr(0, text.find('\n')));
}

// Ends the run and says what was wrong with its ending, or nothing.
std::optional<std::string> ending_trouble(LiveProcess& process, std::chrono::milliseconds wait) {
  const std::optional<int> status = process.finish(wait);
  if (!process.standard_error().empty()) {
    return "wrote on standard error: " + quoted(first_line(process.standard_error()));
  }
  if (!status) return std::string("did not end within 2 s of the end of its input");
  if (*status != 0)
    return "ended with status " + std::to_string(*status) + " at the end of its input";
  return std::nullopt;
}

constexpr const char kReinstall[] =
    "Install the current Lanternfold again (its bridge comes with it), then run the doctor "
    "again.";

// The bridge started as `run` says, or nothing with the problem noted under `id`.
std::optional<LiveProcess> started(std::vector<Check>& checks, const std::string& id,
                                   const std::string& command, const LiveRun& run) {
  int error = 0;
  std::optional<LiveProcess> process = LiveProcess::start(command, run.environment, error);
  if (!process) {
    add_problem(
        checks, id,
        std::string("Could not start the bridge ") + run.how + ": " + std::strerror(error) + ".",
        kReinstall);
  }
  return process;
}

void handshake(std::vector<Check>& checks, const std::string& command, const LiveRun& run,
               const LiveSurroundings& surroundings) {
  const std::string id = std::string(run.id) + ".handshake";
  std::optional<LiveProcess> process = started(checks, id, command, run);
  if (!process) return;
  const json initialize = {{"protocolVersion", kHandshakeVersion},
                           {"capabilities", json::object()},
                           {"clientInfo", client_info()}};
  Reply first = ask(*process, 1, "initialize", initialize, surroundings.answer_wait);
  if (first.result && !first.result->value("protocolVersion", json()).is_string()) {
    first.result.reset();
    first.trouble = "answered initialize without a protocol version";
  }
  Reply second;
  if (first.result) {
    process->send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    second = ask(*process, 2, "tools/list", json(), surroundings.answer_wait);
    if (second.result && !second.result->value("tools", json()).is_array()) {
      second.result.reset();
      second.trouble = "answered tools/list without a list of tools";
    }
  }
  const std::optional<std::string> ending = ending_trouble(*process, surroundings.answer_wait);
  const std::string trouble = !first.result ? first.trouble : !second.result ? second.trouble : "";
  if (!trouble.empty() || ending) {
    add_problem(checks, id,
                std::string("Started ") + run.how + ", the bridge " +
                    (trouble.empty() ? *ending : trouble) + ".",
                kReinstall);
    return;
  }
  add_ok(checks, id,
         std::string("Started ") + run.how + ": initialize and tools/list answered in " +
             first.took + " and " + second.took + " (" +
             std::to_string((*second.result)["tools"].size()) +
             " tools), nothing on standard error, exit 0 at the end of input.");
}

void per_request(std::vector<Check>& checks, const std::string& command, const LiveRun& run,
                 const LiveSurroundings& surroundings) {
  const std::string id = std::string(run.id) + ".per-request";
  std::optional<LiveProcess> process = started(checks, id, command, run);
  if (!process) return;
  Reply discover =
      ask(*process, 1, "server/discover", {{"_meta", meta()}}, surroundings.answer_wait);
  if (discover.result) {
    const json versions = discover.result->value("supportedVersions", json());
    if (!versions.is_array() ||
        std::find(versions.begin(), versions.end(), json(kPerRequestVersion)) == versions.end()) {
      discover.result.reset();
      discover.trouble =
          std::string("does not offer MCP ") + kPerRequestVersion + " in server/discover";
    }
  }
  Reply list;
  if (discover.result) {
    list = ask(*process, 2, "tools/list", {{"_meta", meta()}}, surroundings.answer_wait);
    if (list.result && !list.result->value("tools", json()).is_array()) {
      list.result.reset();
      list.trouble = "answered tools/list without a list of tools";
    }
  }
  const std::optional<std::string> ending = ending_trouble(*process, surroundings.answer_wait);
  const std::string trouble = !discover.result ? discover.trouble
                              : !list.result   ? list.trouble
                                               : "";
  if (!trouble.empty() || ending) {
    add_problem(checks, id,
                std::string("Started ") + run.how + ", the bridge " +
                    (trouble.empty() ? *ending : trouble) + " (MCP " + kPerRequestVersion + ").",
                std::string("Apps that speak only MCP ") + kPerRequestVersion +
                    " cannot use this bridge. " + kReinstall);
    return;
  }
  add_ok(checks, id,
         std::string("Started ") + run.how + ": server/discover and tools/list (MCP " +
             kPerRequestVersion + ") answered in " + discover.took + " and " + list.took +
             ", nothing on standard error, exit 0 at the end of input.");
}

void call_list_matters(std::vector<Check>& checks, const std::string& command, const LiveRun& run,
                       const LiveSurroundings& surroundings) {
  std::optional<LiveProcess> process = started(checks, "live.call", command, run);
  if (!process) return;
  const json initialize = {{"protocolVersion", kHandshakeVersion},
                           {"capabilities", json::object()},
                           {"clientInfo", client_info()}};
  Reply reply = ask(*process, 1, "initialize", initialize, surroundings.answer_wait);
  if (reply.result) {
    process->send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    reply = ask(*process, 2, "tools/call",
                {{"name", "list_matters"}, {"arguments", json::object()}}, surroundings.call_wait);
  }
  process->finish(surroundings.answer_wait);
  if (!reply.result) {
    add_problem(checks, "live.call", "list_matters: the bridge " + reply.trouble + ".", kReinstall);
    return;
  }
  std::string sentence;
  const json content = reply.result->value("content", json());
  if (content.is_array() && !content.empty() && content[0].is_object() &&
      content[0].value("text", json()).is_string()) {
    sentence = content[0]["text"].get<std::string>();
  }
  // The first line says what happened; a list after it is the workspace's own.
  const std::size_t more =
      static_cast<std::size_t>(std::count(sentence.begin(), sentence.end(), '\n'));
  const std::string heard =
      quoted(first_line(sentence)) +
      (more == 0 ? "" : " and " + std::to_string(more) + " more line" + (more == 1 ? "" : "s"));
  if (reply.result->value("isError", false)) {
    add_problem(checks, "live.call", "list_matters was refused after " + reply.took + ": " + heard,
                "Do what that sentence says, then run the doctor again with --call.");
    return;
  }
  add_ok(checks, "live.call", "list_matters answered in " + reply.took + ": " + heard);
}

// The variables of the doctor's environment that clients of SDK 1.26 and later pass on.
constexpr const char* kPassedOn[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};

}  // namespace

std::vector<Check> check_live(const std::string& command, const Environment& setup_env,
                              const LiveSurroundings& surroundings, bool call) {
  std::vector<Check> checks;
  std::error_code error;
  const fs::path resolved = fs::canonical(command, error);
  add_ok(checks, "live.command",
         "The live check runs " + quoted(command) +
             (!error && resolved != fs::path(command)
                  ? " (a link to " + quoted(resolved.string()) + ")"
                  : std::string()) +
             ".");
  LiveRun only_env{"live.env-only", "with only the setup's env (as apps that pass only \"env\")",
                   setup_env};
  LiveRun full_env{"live.full-env",
                   "with HOME, LOGNAME, PATH, SHELL, TERM and USER under the setup's env (as SDK "
                   "1.26 and later)",
                   {}};
  for (const char* name : kPassedOn) {
    const auto found = surroundings.environment.find(name);
    if (found != surroundings.environment.end()) full_env.environment[name] = found->second;
  }
  for (const auto& [name, value] : setup_env) full_env.environment[name] = value;

  handshake(checks, command, only_env, surroundings);
  if (!has_problem(checks)) handshake(checks, command, full_env, surroundings);
  if (!has_problem(checks)) per_request(checks, command, only_env, surroundings);
  if (!has_problem(checks)) per_request(checks, command, full_env, surroundings);
  if (call && !has_problem(checks)) {
    call_list_matters(checks, command, full_env, surroundings);
    add_note(checks, "live.caller",
             "That request's caller was lanternfold-doctor, not the AI app: a workspace may "
             "treat the app differently.");
  }
  return checks;
}

}  // namespace lanternfold::doctor
