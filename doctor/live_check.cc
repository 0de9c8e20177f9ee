/*
 * Starts the bridge as AI apps do and talks to it in JSON-RPC, one message a line, to see whether
 * it answers and ends properly. check_live builds two environments and passes each to handshake
 * and per_request, which start a fresh process, send requests through ask and close it through
 * ending_trouble. A later run starts only while no problem has been found, and the one real tool
 * call comes last. All runs share one deadline, so time spent by an early run is gone for the
 * later ones. Text from the bridge goes through shown before it is quoted in a finding.
 */
#include "doctor/live_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/session/mcp_session.h"
#include "doctor/wording.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kPerRequestVersion(agents::kPerRequestProtocolVersion);
// The first entry of the session's version list is the one offered in initialize.
const std::string kHandshakeVersion(agents::kMcpProtocolVersions.front());

// What the doctor says of itself as an MCP client.
json client_info() {
  return {{"name", kProgramName}, {"version", "1.0.0"}};
}

// One decimal below 10 ms, none from there on: 9.42 gives "9.4 ms" and 12.3 gives "12 ms".
std::string milliseconds_since(Clock::time_point start) {
  const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  char text[32];
  std::snprintf(text, sizeof text, spent.count() < 10 ? "%.1f ms" : "%.0f ms", spent.count());
  return text;
}

// Goes with every request of per_request, which sends no initialize: version, capabilities and
// client name have to travel in each message instead.
json meta() {
  return {{agents::kProtocolVersionMetaKey, kPerRequestVersion},
          {agents::kClientCapabilitiesMetaKey, json::object()},
          {agents::kClientInfoMetaKey, client_info()}};
}

// A null `params` leaves the member out altogether, as handshake does for tools/list. dump()
// without an indent writes no raw line feed, even for one inside a string, so the request stays
// one line when send_line ends it.
std::string request_line(int id, const std::string& method, const json& params) {
  json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return request.dump();
}

// What the report shows in place of the key.
constexpr std::string_view kKeyShownAs = "<the key>";

// Deeper than any reply of the bridge, and shallow enough to copy and print safely.
constexpr std::size_t kReplyLevels = 64;

// One run of the bridge as AI apps start it.
struct LiveRun {
  // A prefix, not the whole id: handshake adds ".handshake" and per_request adds ".per-request".
  // call_list_matters reports under "live.call" instead.
  const char* id;   // the check's id
  const char* how;  // how it was started, for the report
  Environment environment;
  // The same moment in both runs, set once by check_live. A point in time rather than a length, so
  // that each wait can be measured against what is left.
  Clock::time_point deadline;       // of the whole live check
  std::chrono::milliseconds whole;  // the live check's time, for the report
};

// The stream drops trailing zeros: 2000 ms gives "2 s" and 2500 ms gives "2.5 s".
std::string seconds_text(std::chrono::milliseconds wait) {
  std::ostringstream text;
  text << std::chrono::duration_cast<std::chrono::duration<double>>(wait).count() << " s";
  return text.str();
}

// What a started command wrote, as the report may show it: never the key it was given (a
// command can echo its environment), and cut short.
std::string shown(const std::string& text, const LiveRun& run) {
  std::string out = text;
  const auto key = run.environment.find("LANTERNFOLD_KEY");
  // The length test also keeps out an empty key, which find would match at every position, so that
  // the loop would insert text without end.
  if (key != run.environment.end() && key->second.size() >= 4) {
    for (std::size_t at = 0; (at = out.find(key->second, at)) != std::string::npos;) {
      out.replace(at, key->second.size(), kKeyShownAs);
      // Steps over the inserted text, so that a key which happens to be part of it is not found
      // there again.
      at += kKeyShownAs.size();
    }
  }
  // Cut only after the replacement: cutting first could leave the front part of a key at the end,
  // which the search would no longer match.
  return cut(out);
}

std::string first_line(const std::string& text, const LiveRun& run) {
  return shown(text.substr(0, text.find('\n')), run);
}

// `wait` from now, but not past the live check's deadline.
std::chrono::milliseconds within_deadline(std::chrono::milliseconds wait, const LiveRun& run) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(run.deadline - Clock::now());
  // With a wait of 2000 ms and 500 ms left this gives 500; once the deadline has passed, `left` is
  // negative and the result is 0.
  return std::max(std::chrono::milliseconds(0), std::min(wait, left));
}

// The stream that passed its bound, in words, or nothing.
std::optional<std::string> flood_trouble(const LiveProcess& process) {
  const std::string limit =
      "more than " + std::to_string(kLiveStreamLimit / (1024 * 1024)) + " MiB";
  switch (process.flood()) {
    case LiveProcess::Flood::none:
      return std::nullopt;
    case LiveProcess::Flood::standard_output:
      return "wrote " + limit + " on standard output";
    case LiveProcess::Flood::standard_error:
      return "wrote " + limit + " on standard error";
  }
  return std::nullopt;
}

// Why no line came: a flood, the live check's deadline (when it came before `wait` was over),
// or plain silence.
std::string silence(const LiveProcess& process, const LiveRun& run, const std::string& method,
                    std::chrono::milliseconds wait, bool deadline_first) {
  // The flood comes first because read_line gives nothing for a flood and for a timeout alike, and
  // only the process can tell them apart.
  if (std::optional<std::string> flood = flood_trouble(process)) return *flood;
  if (deadline_first) {
    return "had not answered " + method + " when the live check's " + seconds_text(run.whole) +
           " were over";
  }
  return "no answer to " + method + " within " + seconds_text(wait);
}

// What one request got: the reply's result, or what went wrong in words.
struct Reply {
  // Set only by an answer that passed the checks in ask; otherwise `trouble` says why not. Callers
  // that reject a result later reset it and fill `trouble` together, since an empty `trouble`
  // would read as success.
  std::optional<json> result;
  std::string trouble;
  // Filled once the matching answer came, even when that answer is an error; empty before that.
  std::string took;
};

// Sends one request and reads lines until the one with the same id arrives. Other messages are
// passed over, but they do not lengthen the wait, because `until` is fixed once before the loop.
Reply ask(LiveProcess& process, const LiveRun& run, int id, const std::string& method,
          const json& params, std::chrono::milliseconds wait) {
  Reply reply;
  const Clock::time_point start = Clock::now();
  if (!process.send_line(request_line(id, method, params))) {
    reply.trouble = "stopped reading before " + method;
    return reply;
  }
  // Settles which limit the report will name. With a 25 s wait and 20 s left of the live check,
  // the deadline comes first and silence names the whole check's time instead of the 25 s.
  const bool deadline_first = start + wait >= run.deadline;
  const Clock::time_point until = start + within_deadline(wait, run);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::optional<std::string> line =
        process.read_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) {
      reply.trouble = silence(process, run, method, wait, deadline_first);
      return reply;
    }
    agents::JsonTextError error;
    const std::optional<json> parsed =
        agents::parse_json_text(*line, kReplyLevels, /*comments=*/false, error);
    if (!parsed && error.kind == agents::JsonTextError::Kind::too_deep) {
      reply.trouble = "answered " + method + " with a reply nested more than " +
                      std::to_string(kReplyLevels) + " levels deep";
      return reply;
    }
    // Arrays and bare values are turned away here as well, because value() below throws on
    // anything but an object.
    if (!parsed || !parsed->is_object()) {
      reply.trouble =
          "answered " + method + " with a line that is not JSON: " + quoted(shown(*line, run));
      return reply;
    }
    const json& message = *parsed;
    // A notification has no id, so value() gives null, which differs from any number, and the loop
    // reads on.
    if (message.value("id", json()) != json(id)) continue;  // not the answer to this request
    reply.took = milliseconds_since(start);
    if (message.contains("error")) {
      // An error without a string message is shown whole as JSON, so the report still has
      // something to quote.
      const json& error = message["error"];
      const std::string text =
          error.is_object() && error.contains("message") && error["message"].is_string()
              ? error["message"].get<std::string>()
              : error.dump();
      reply.trouble = "answered " + method + " with the error " + quoted(shown(text, run));
      return reply;
    }
    // Callers use value() on the result without asking its type, so it has to be an object by the
    // time they get it.
    if (!message.contains("result") || !message["result"].is_object()) {
      reply.trouble = "answered " + method + " without a result";
      return reply;
    }
    reply.result = message["result"];
    return reply;
  }
}

// Ends the run and says what was wrong with its ending, or nothing.
std::optional<std::string> ending_trouble(LiveProcess& process, const LiveRun& run,
                                          std::chrono::milliseconds wait) {
  // finish has to run first: it closes the input, goes on collecting standard error and ends the
  // process group. Looking at the flood or at standard error earlier could miss what is written
  // while the bridge shuts down.
  const std::optional<int> status = process.finish(within_deadline(wait, run));
  if (std::optional<std::string> flood = flood_trouble(process)) return flood;
  // Any output here counts as trouble, even with exit status 0, and is reported ahead of the
  // status since it often explains it.
  if (!process.standard_error().empty()) {
    return "wrote on standard error: " + quoted(first_line(process.standard_error(), run));
  }
  if (!status) return "did not end within " + seconds_text(wait) + " of the end of its input";
  // A bridge ended by a signal shows up here too: signal 9 gives 128 + 9, reported as status 137.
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
  // Holds the errno of a refused start, which strerror puts into words for the report.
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

// Plays a client that opens a session: initialize, the initialized notification, tools/list, then
// the end of input. The process is closed through ending_trouble even after a failed request, but
// the failed request is what gets reported.
void handshake(std::vector<Check>& checks, const std::string& command, const LiveRun& run,
               const LiveSurroundings& surroundings) {
  const std::string id = std::string(run.id) + ".handshake";
  std::optional<LiveProcess> process = started(checks, id, command, run);
  if (!process) return;
  const json initialize = {{"protocolVersion", kHandshakeVersion},
                           {"capabilities", json::object()},
                           {"clientInfo", client_info()}};
  Reply first = ask(*process, run, 1, "initialize", initialize, surroundings.answer_wait);
  // Checks that a version was named, not which one, so a bridge that settles on another version
  // still passes.
  if (first.result && !first.result->value("protocolVersion", json()).is_string()) {
    first.result.reset();
    first.trouble = "answered initialize without a protocol version";
  }
  Reply second;
  if (first.result) {
    // A notification gets no answer, so there is nothing to wait for. If the write fails, the next
    // ask fails to write as well and reports it.
    process->send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    second = ask(*process, run, 2, "tools/list", json(), surroundings.answer_wait);
    if (second.result && !second.result->value("tools", json()).is_array()) {
      second.result.reset();
      second.trouble = "answered tools/list without a list of tools";
    }
  }
  const std::optional<std::string> ending = ending_trouble(*process, run, surroundings.answer_wait);
  // The first request has to be judged first: when it failed, the second was never sent and its
  // `trouble` is empty, which would look like success.
  const std::string trouble = !first.result ? first.trouble : !second.result ? second.trouble : "";
  // Inside this branch an empty `trouble` means `ending` is set, which makes `*ending` valid
  // below. Past it, both results are known to be there.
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

// Plays a client that skips initialize and describes itself in each request. It asks
// server/discover whether the version is offered before it uses that version for tools/list.
void per_request(std::vector<Check>& checks, const std::string& command, const LiveRun& run,
                 const LiveSurroundings& surroundings) {
  const std::string id = std::string(run.id) + ".per-request";
  std::optional<LiveProcess> process = started(checks, id, command, run);
  if (!process) return;
  Reply discover =
      ask(*process, run, 1, "server/discover", {{"_meta", meta()}}, surroundings.answer_wait);
  if (discover.result) {
    const json versions = discover.result->value("supportedVersions", json());
    // A missing list comes back as null and fails the array test, so the search runs only over a
    // real array.
    if (!versions.is_array() ||
        std::find(versions.begin(), versions.end(), json(kPerRequestVersion)) == versions.end()) {
      discover.result.reset();
      discover.trouble =
          std::string("does not offer MCP ") + kPerRequestVersion + " in server/discover";
    }
  }
  Reply list;
  if (discover.result) {
    list = ask(*process, run, 2, "tools/list", {{"_meta", meta()}}, surroundings.answer_wait);
    if (list.result && !list.result->value("tools", json()).is_array()) {
      list.result.reset();
      list.trouble = "answered tools/list without a list of tools";
    }
  }
  const std::optional<std::string> ending = ending_trouble(*process, run, surroundings.answer_wait);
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

// Makes the one call that reaches the real workspace, after a normal handshake. `reply` is reused
// for both requests, so after a failed initialize it still holds that trouble and the call is not
// sent.
void call_list_matters(std::vector<Check>& checks, const std::string& command, const LiveRun& run,
                       const LiveSurroundings& surroundings) {
  std::optional<LiveProcess> process = started(checks, "live.call", command, run);
  if (!process) return;
  const json initialize = {{"protocolVersion", kHandshakeVersion},
                           {"capabilities", json::object()},
                           {"clientInfo", client_info()}};
  Reply reply = ask(*process, run, 1, "initialize", initialize, surroundings.answer_wait);
  if (reply.result) {
    process->send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    reply = ask(*process, run, 2, "tools/call",
                {{"name", "list_matters"}, {"arguments", json::object()}}, surroundings.call_wait);
  }
  // The exit status and standard error are not judged here, unlike in the earlier runs; this only
  // ends the process.
  process->finish(within_deadline(surroundings.answer_wait, run));
  if (!reply.result) {
    add_problem(checks, "live.call", "list_matters: the bridge " + reply.trouble + ".", kReinstall);
    return;
  }
  // Stays empty when the first content item has no text, and the report then quotes an empty
  // sentence rather than failing.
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
      quoted(first_line(sentence, run)) +
      (more == 0 ? "" : " and " + std::to_string(more) + " more line" + (more == 1 ? "" : "s"));
  // A tool's refusal arrives as a normal result with isError set, not as a JSON-RPC error, so ask
  // lets it through. The bridge itself worked, hence advice other than reinstalling.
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
  // With an error code canonical does not throw; when the path cannot be resolved, only the remark
  // about the link is left out.
  const fs::path resolved = fs::canonical(command, error);
  add_ok(checks, "live.command",
         "The live check runs " + quoted(command) +
             (!error && resolved != fs::path(command)
                  ? " (a link to " + quoted(resolved.string()) + ")"
                  : std::string()) +
             ".");
  // Set once, before the first start, so that up to five starts share live_wait instead of having
  // it each.
  const Clock::time_point deadline = Clock::now() + surroundings.live_wait;
  LiveRun only_env{"live.env-only", "with only the setup's env (as apps that pass only \"env\")",
                   setup_env, deadline, surroundings.live_wait};
  LiveRun full_env{"live.full-env",
                   "with HOME, LOGNAME, PATH, SHELL, TERM and USER under the setup's env (as SDK "
                   "1.26 and later)",
                   {},
                   deadline,
                   surroundings.live_wait};
  for (const char* name : kPassedOn) {
    const auto found = surroundings.environment.find(name);
    // A variable the doctor lacks is left out, not passed as an empty string.
    if (found != surroundings.environment.end()) full_env.environment[name] = found->second;
  }
  // Comes after the loop above so that the setup wins: a PATH in its env replaces the doctor's
  // own.
  for (const auto& [name, value] : setup_env) full_env.environment[name] = value;

  handshake(checks, command, only_env, surroundings);
  // Each run waits for a clean list, so one broken bridge gives one live problem rather than the
  // same one several times.
  if (!has_problem(checks)) handshake(checks, command, full_env, surroundings);
  if (!has_problem(checks)) per_request(checks, command, only_env, surroundings);
  if (!has_problem(checks)) per_request(checks, command, full_env, surroundings);
  if (call && !has_problem(checks)) {
    call_list_matters(checks, command, full_env, surroundings);
    // Added whether the call succeeded or not, since either outcome holds for this caller.
    add_note(checks, "live.caller",
             std::string("That request's caller was ") + kProgramName +
                 ", not the AI app: a workspace may "
                 "treat the app differently.");
  }
  return checks;
}

}  // namespace lanternfold::doctor
