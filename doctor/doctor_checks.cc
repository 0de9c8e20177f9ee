#include "doctor/doctor_checks.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "agents/mailbox/utf8_text.h"
#include "platform/directory_handle.h"
#include "platform/errors.h"
#include "platform/folder_rules.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char kBridgeName[] = "lanternfold-bridge";
constexpr const char kPerRequestVersion[] = "2026-07-28";
constexpr const char kHandshakeVersion[] = "2025-11-25";
constexpr std::size_t kOpenRecordLimit = 65'536;
constexpr std::size_t kQuotedLimit = 200;
// After "or", the same without its capital.
constexpr const char kOrCopySetup[] =
    "or in Lanternfold choose the firm's name, then AI apps, and copy this app's setup again";
constexpr const char kCopySetup[] =
    "In Lanternfold, choose the firm's name, then AI apps, and copy this app's setup again";
constexpr const char kAskManager[] = "ask whoever manages this computer";

// The checks of one group, which stops at its first problem.
class Group {
 public:
  explicit Group(std::vector<Check>& into) : into_(into) {}
  void ok(std::string id, std::string says) { add(std::move(id), Status::ok, std::move(says), ""); }
  void note(std::string id, std::string says) {
    add(std::move(id), Status::note, std::move(says), "");
  }
  void problem(std::string id, std::string says, std::string fix) {
    add(std::move(id), Status::problem, std::move(says), std::move(fix));
    stopped_ = true;
  }
  bool stopped() const { return stopped_; }

 private:
  void add(std::string id, Status status, std::string says, std::string fix) {
    into_.push_back(Check{std::move(id), status, std::move(says), std::move(fix)});
  }
  std::vector<Check>& into_;
  bool stopped_ = false;
};

bool has_problem(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& check) { return check.status == Status::problem; });
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// For a shell command the user can paste: single quotes, a single quote written as '\''.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::size_t characters_in(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const agents::Utf8Step step = agents::first_utf8_step(text);
    text.remove_prefix(step.length);
    ++count;
  }
  return count;
}

std::string cut(const std::string& text) {
  if (text.size() <= kQuotedLimit) return text;
  std::size_t end = kQuotedLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

std::string user_name(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string milliseconds_since(Clock::time_point start) {
  const std::chrono::duration<double, std::milli> spent = Clock::now() - start;
  char text[32];
  std::snprintf(text, sizeof text, spent.count() < 10 ? "%.1f ms" : "%.0f ms", spent.count());
  return text;
}

// -- The setup -------------------------------------------------------------------------------

// Line and column (in characters, both from 1) of the byte at `offset` (from 0).
std::pair<std::size_t, std::size_t> line_and_column(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, characters_in(std::string_view(text).substr(line_start, offset - line_start)) + 1};
}

// What nlohmann's message says after its own position, e.g. "syntax error while parsing ...".
std::string parse_detail(const std::string& what) {
  const std::size_t at = what.find("syntax error");
  if (at != std::string::npos) return what.substr(at);
  const std::size_t colon = what.rfind(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

std::string entry_names(const std::vector<std::pair<std::string, const json*>>& entries) {
  std::string names;
  for (const auto& [name, entry] : entries) names += (names.empty() ? "" : ", ") + quoted(name);
  return names.empty() ? "none" : names;
}

std::string bridge_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty() || folder[0] != '/') continue;
    const fs::path candidate = fs::path(folder) / kBridgeName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

bool has_variable(const std::string& text) {
  return text.find("${") != std::string::npos;
}

void check_command(Group& group, const json& entry) {
  const auto found = entry.find("command");
  if (found == entry.end() || !found->is_string() || found->get<std::string>().empty()) {
    group.problem(
        "config.command", "The entry has no \"command\" naming the bridge.",
        std::string(kCopySetup) + "; its \"command\" is the full path of " + kBridgeName + ".");
    return;
  }
  const std::string command = found->get<std::string>();
  if (has_variable(command)) {
    group.note("config.command", "\"command\" is " + quoted(command) +
                                     ", with a variable the doctor cannot replace: not checked.");
    return;
  }
  if (command[0] != '/') {
    const std::string on_path = bridge_on_path();
    group.problem("config.command",
                  "\"command\" is " + quoted(command) +
                      ", not a full path: AI apps start it from a folder and search path of "
                      "their own.",
                  "Give the full path of " + std::string(kBridgeName) + " as \"command\"" +
                      (on_path.empty() ? "." : ": " + quoted(on_path) + "."));
    return;
  }
  struct stat status {};
  if (::stat(command.c_str(), &status) != 0) {
    group.problem("config.command",
                  quoted(command) + " is not there (" + std::strerror(errno) + ").",
                  std::string(kCopySetup) + ", or correct \"command\" to where " + kBridgeName +
                      " is installed.");
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    group.problem(
        "config.command", quoted(command) + " is not a file.",
        "Correct \"command\" to the path of the " + std::string(kBridgeName) + " file itself.");
    return;
  }
  if (::access(command.c_str(), X_OK) != 0) {
    group.problem("config.command", quoted(command) + " may not be run (it is not executable).",
                  status.st_uid == ::geteuid()
                      ? "Run: chmod +x " + shell_quoted(command)
                      : "Install Lanternfold again, or " + std::string(kAskManager) +
                            " to make it executable.");
    return;
  }
  group.ok("config.command", quoted(command) + " is there and may be run.");
}

void check_args(Group& group, const json& entry) {
  const auto found = entry.find("args");
  if (found == entry.end() || (found->is_array() && found->empty())) {
    group.ok("config.args", "No arguments: the bridge takes none.");
    return;
  }
  const std::size_t count = found->is_array() ? found->size() : 0;
  const std::string what = !found->is_array()
                               ? std::string("something other than a list")
                               : std::to_string(count) + (count == 1 ? " argument" : " arguments");
  group.problem("config.args", "\"args\" gives " + what + ": the bridge takes no arguments.",
                "Remove \"args\" from the entry (an empty list [] is fine too).");
}

void check_key(Group& group, const json* env) {
  const auto found = env != nullptr ? env->find("LANTERNFOLD_KEY") : json::const_iterator();
  if (env == nullptr || found == env->end()) {
    group.problem("config.key",
                  "\"env\" has no LANTERNFOLD_KEY: every call would say this connection has no "
                  "key.",
                  std::string(kCopySetup) + ", with its \"env\" and the key in it.");
    return;
  }
  if (!found->is_string()) {
    group.problem("config.key", "LANTERNFOLD_KEY is not text in quotes.",
                  std::string(kCopySetup) + ".");
    return;
  }
  const std::string key = found->get<std::string>();
  if (key.empty()) {
    group.problem("config.key",
                  "LANTERNFOLD_KEY is empty: every call would say this "
                  "connection has no key.",
                  std::string(kCopySetup) + ".");
    return;
  }
  if (has_variable(key)) {
    group.note("config.key",
               "LANTERNFOLD_KEY holds a variable the doctor cannot replace: not checked.");
    return;
  }
  const std::string length =
      " (" + std::to_string(characters_in(key)) + " characters; the key itself is not shown)";
  if (!agents::is_utf8(key)) {
    group.problem("config.key", "LANTERNFOLD_KEY is not valid UTF-8 text" + length + ".",
                  std::string(kCopySetup) + ".");
    return;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto line_break = [](char c) { return c == '\n' || c == '\r'; };
  const char first = key.front(), last = key.back();
  if (space(first) || space(last)) {
    const char at = space(last) ? last : first;
    const std::string what = line_break(at) ? "a line break" : at == '\t' ? "a tab" : "a space";
    group.problem("config.key",
                  "LANTERNFOLD_KEY " + std::string(space(last) ? "ends" : "starts") + " with " +
                      what + length + ": Lanternfold would not know this key.",
                  "Remove the spaces and line breaks around the key in \"env\" (or paste it "
                  "again from Lanternfold, as it is).");
    return;
  }
  if (first == '"' || first == '\'' || last == '"' || last == '\'') {
    group.problem("config.key",
                  "LANTERNFOLD_KEY is wrapped in quotes of its own" + length +
                      ": Lanternfold would not know this key.",
                  "Remove the quote marks inside the key's own quotes in \"env\".");
    return;
  }
  group.ok("config.key", "LANTERNFOLD_KEY is set" + length + ".");
}

void check_home_listed(Group& group, const json* env, const Environment& environment) {
  const auto doctor_home = environment.find("HOME");
  const std::string example = doctor_home != environment.end() && !doctor_home->second.empty() &&
                                      doctor_home->second[0] == '/'
                                  ? doctor_home->second
                                  : std::string("/Users/<your user name>");
  const auto found = env != nullptr ? env->find("HOME") : json::const_iterator();
  const std::string add = "Add \"HOME\": " + quoted(example) + " to \"env\", then restart the app.";
  if (env == nullptr || found == env->end()) {
    group.problem("config.home",
                  "\"env\" does not list HOME: apps that pass only \"env\" (the MCP SDK 1.0 to "
                  "1.12 and those built on them) start the bridge without it, and every call "
                  "says Lanternfold could not find your home folder.",
                  add);
    return;
  }
  if (!found->is_string() || found->get<std::string>().empty()) {
    group.problem("config.home", "HOME in \"env\" is empty or not text.", add);
    return;
  }
  const std::string home = found->get<std::string>();
  if (has_variable(home)) {
    group.note("config.home", "HOME is " + quoted(home) +
                                  ", with a variable the doctor cannot replace; the mailbox is "
                                  "checked under this Terminal's HOME instead.");
    return;
  }
  if (home[0] != '/') {
    group.problem("config.home",
                  "HOME is " + quoted(home) +
                      ", not a full path: the bridge refuses it, since it would name a different "
                      "folder from every current folder.",
                  "Set HOME in \"env\" to the full path of your home folder, " + quoted(example) +
                      ", then restart the app.");
    return;
  }
  group.ok("config.home",
           "HOME is listed as " + quoted(home) + ": the bridge finds your folders with every app.");
}

// -- The mailbox -----------------------------------------------------------------------------

std::string description(const platform::FolderVisit& visit) {
  const platform::FolderFacts& facts = visit.facts;
  if (facts.is_link) {
    return "a link" + (visit.link_target.empty() ? "" : " to " + quoted(visit.link_target));
  }
  if (!facts.is_folder)
    return facts.mode == 0 ? "not a folder" : "a file of " + user_name(facts.owner);
  return "folder of " + user_name(facts.owner) + ", " + mode_text(facts.mode);
}

bool made_on_first_use(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == "inbox" || name == "outbox" || name == "taken";
}

std::string refusal_fix(const platform::FolderVisit& visit, uid_t user) {
  const std::string path = visit.path.string();
  const std::string& reason = visit.verdict.reason;
  const bool users_own = visit.facts.owner == user;
  if (reason == "it belongs to another user") {
    return "It belongs to " + user_name(visit.facts.owner) + ": " + kAskManager +
           " to give it to " + user_name(user) + " (sudo chown " + user_name(user) + " " +
           shell_quoted(path) + ") or to remove it.";
  }
  if (reason == "other users may change it") {
    const std::string command = "chmod go-w " + shell_quoted(path);
    if (users_own) return "Run: " + command;
    return "It belongs to " + user_name(visit.facts.owner) + ": " + kAskManager + " to run: sudo " +
           command;
  }
  if (reason == "it is a link") {
    if (!users_own) return std::string("The link is not yours: ") + kAskManager + " to remove it.";
    return "Remove the link (rm " + shell_quoted(path) +
           "; what it points to stays); Lanternfold makes the folder again.";
  }
  if (reason == "it is not a folder") {
    if (!users_own) return std::string("The file is not yours: ") + kAskManager + " to remove it.";
    return "Move the file away (mv " + shell_quoted(path) + " " + shell_quoted(path + ".old") +
           "); Lanternfold makes the folder again.";
  }
  return "Check that " + user_name(user) + " may open " + quoted(path) + ", or " + kAskManager +
         ".";
}

void report_visit(Group& group, const platform::FolderVisit& visit, uid_t user) {
  const std::string path = visit.path.string();
  if (!visit.exists) {
    group.note("mailbox.folder",
               path + " is not there yet: " +
                   (made_on_first_use(visit.path) ? "made on first use."
                                                  : "Lanternfold makes it when it opens."));
    return;
  }
  switch (visit.verdict.verdict) {
    case platform::Verdict::ok:
      group.ok("mailbox.folder",
               path + ": " + description(visit) + (visit.facts.is_link ? ", followed." : "."));
      return;
    case platform::Verdict::repair:
      group.note("mailbox.folder", path + ": " + description(visit) + ": " + visit.verdict.reason +
                                       "; Lanternfold makes this 0700.");
      return;
    case platform::Verdict::refused:
      // A link or a file says what it is in the reason itself.
      group.problem("mailbox.folder",
                    path + ": " +
                        (visit.facts.is_folder ? description(visit) + ": " : std::string()) +
                        "Lanternfold does not use it: " + visit.verdict.reason + ".",
                    refusal_fix(visit, user));
      return;
  }
}

// -- The workspace ---------------------------------------------------------------------------

std::int64_t now_in_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// -- The live check --------------------------------------------------------------------------

json meta() {
  return {{"io.modelcontextprotocol/protocolVersion", kPerRequestVersion},
          {"io.modelcontextprotocol/clientCapabilities", json::object()},
          {"io.modelcontextprotocol/clientInfo",
           {{"name", "lanternfold-doctor"}, {"version", "1.0.0"}}}};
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
std::optional<LiveProcess> started(Group& group, const std::string& id, const std::string& command,
                                   const LiveRun& run) {
  int error = 0;
  std::optional<LiveProcess> process = LiveProcess::start(command, run.environment, error);
  if (!process) {
    group.problem(
        id,
        std::string("Could not start the bridge ") + run.how + ": " + std::strerror(error) + ".",
        kReinstall);
  }
  return process;
}

void handshake(Group& group, const std::string& command, const LiveRun& run,
               const Surroundings& surroundings) {
  const std::string id = std::string(run.id) + ".handshake";
  std::optional<LiveProcess> process = started(group, id, command, run);
  if (!process) return;
  const json initialize = {{"protocolVersion", kHandshakeVersion},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "lanternfold-doctor"}, {"version", "1.0.0"}}}};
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
    group.problem(id,
                  std::string("Started ") + run.how + ", the bridge " +
                      (trouble.empty() ? *ending : trouble) + ".",
                  kReinstall);
    return;
  }
  group.ok(id, std::string("Started ") + run.how + ": initialize and tools/list answered in " +
                   first.took + " and " + second.took + " (" +
                   std::to_string((*second.result)["tools"].size()) +
                   " tools), nothing on standard error, exit 0 at the end of input.");
}

void per_request(Group& group, const std::string& command, const LiveRun& run,
                 const Surroundings& surroundings) {
  const std::string id = std::string(run.id) + ".per-request";
  std::optional<LiveProcess> process = started(group, id, command, run);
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
    group.problem(id,
                  std::string("Started ") + run.how + ", the bridge " +
                      (trouble.empty() ? *ending : trouble) + " (MCP " + kPerRequestVersion + ").",
                  std::string("Apps that speak only MCP ") + kPerRequestVersion +
                      " cannot use this bridge. " + kReinstall);
    return;
  }
  group.ok(id, std::string("Started ") + run.how + ": server/discover and tools/list (MCP " +
                   kPerRequestVersion + ") answered in " + discover.took + " and " + list.took +
                   ", nothing on standard error, exit 0 at the end of input.");
}

void call_list_matters(Group& group, const std::string& command, const LiveRun& run,
                       const Surroundings& surroundings) {
  int error = 0;
  std::optional<LiveProcess> process = LiveProcess::start(command, run.environment, error);
  if (!process) {
    group.problem("live.call",
                  "Could not start the bridge: " + std::string(std::strerror(error)) + ".",
                  kReinstall);
    return;
  }
  const json initialize = {{"protocolVersion", kHandshakeVersion},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "lanternfold-doctor"}, {"version", "1.0.0"}}}};
  Reply reply = ask(*process, 1, "initialize", initialize, surroundings.answer_wait);
  if (reply.result) {
    process->send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    reply = ask(*process, 2, "tools/call",
                {{"name", "list_matters"}, {"arguments", json::object()}}, surroundings.call_wait);
  }
  process->finish(surroundings.answer_wait);
  if (!reply.result) {
    group.problem("live.call", "list_matters: the bridge " + reply.trouble + ".", kReinstall);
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
    group.problem("live.call", "list_matters was refused after " + reply.took + ": " + heard,
                  "Do what that sentence says, then run the doctor again with --call.");
    return;
  }
  group.ok("live.call", "list_matters answered in " + reply.took + ": " + heard);
}

// The variables of the doctor's environment that clients of SDK 1.26 and later pass on.
constexpr const char* kPassedOn[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};

std::string status_word(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::note:
      return "note";
    case Status::problem:
      return "problem";
  }
  return "problem";
}

// Control characters of a path or a client's text written as escapes, so that nothing in them
// can drive the terminal.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_arguments(const std::vector<std::string>& arguments,
                                           Options& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool takes_value = argument == "--config" || argument == "--server";
    if (takes_value && i + 1 >= arguments.size()) return argument + " needs a value.";
    if (argument == "--config") {
      options.config = arguments[++i];
    } else if (argument == "--server") {
      options.server = arguments[++i];
    } else if (argument == "--call") {
      options.call = true;
    } else if (argument == "--json") {
      options.json = true;
    } else {
      return "Unknown argument " + quoted(argument) + ".";
    }
  }
  return std::nullopt;
}

std::vector<Check> check_setup(const fs::path& file, const std::optional<std::string>& server,
                               const Environment& environment, std::optional<Setup>& setup) {
  std::vector<Check> checks;
  Group group(checks);
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    group.problem("config.file",
                  "Cannot read " + quoted(file.string()) + ": " + std::strerror(errno) + ".",
                  "Give --config the AI app's MCP configuration file (for one app it is named "
                  "in its settings, often ending in .json).");
    return checks;
  }
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  json config;
  try {
    config = json::parse(text, nullptr, true, /*ignore_comments=*/true);
  } catch (const json::parse_error& error) {
    // The byte offset counts from 1 and points at the byte that broke the parse.
    const auto [line, column] = line_and_column(text, error.byte == 0 ? 0 : error.byte - 1);
    const std::string where = "line " + std::to_string(line) + ", column " + std::to_string(column);
    group.problem("config.file",
                  quoted(file.string()) + " is not valid JSON at " + where + ": " +
                      parse_detail(error.what()) + ".",
                  "Correct the file at " + where +
                      " (comments are allowed; a comma before } or ] is not), then restart the "
                      "app.");
    return checks;
  }
  group.ok("config.file",
           "Read " + quoted(file.string()) + " as JSON (comments allowed, trailing commas not).");

  std::vector<std::pair<std::string, const json*>> entries;
  for (const char* list : {"mcpServers", "servers"}) {
    if (!config.is_object() || !config.contains(list) || !config[list].is_object()) continue;
    for (const auto& [name, entry] : config[list].items()) entries.emplace_back(name, &entry);
  }
  if (entries.empty()) {
    group.problem("config.entry", "The file has no server entries (\"mcpServers\" or \"servers\").",
                  "Give --config the file the AI app reads its MCP servers from, " +
                      std::string(kOrCopySetup) + " into it.");
    return checks;
  }
  std::vector<std::pair<std::string, const json*>> chosen;
  for (const auto& [name, entry] : entries) {
    if (server) {
      if (name == *server) chosen.emplace_back(name, entry);
      continue;
    }
    if (entry->is_object() && entry->value("command", json()).is_string() &&
        fs::path(entry->value("command", std::string())).filename() == kBridgeName) {
      chosen.emplace_back(name, entry);
    }
  }
  if (chosen.empty()) {
    group.problem(
        "config.entry",
        server
            ? "No entry is named " + quoted(*server) + " (entries: " + entry_names(entries) + ")."
            : "No entry starts " + std::string(kBridgeName) + " (entries: " + entry_names(entries) +
                  ").",
        server ? "Give --server one of the entries' names."
               : "Name the bridge's entry with --server NAME, " + std::string(kOrCopySetup) + ".");
    return checks;
  }
  if (chosen.size() > 1) {
    group.problem(
        "config.entry",
        "Several entries start " + std::string(kBridgeName) + ": " + entry_names(chosen) + ".",
        "Name the one to check with --server NAME.");
    return checks;
  }
  const auto& [name, entry_pointer] = chosen.front();
  const json& entry = *entry_pointer;
  if (!entry.is_object()) {
    group.problem("config.entry", "The entry " + quoted(name) + " is not an object.",
                  std::string(kCopySetup) + ".");
    return checks;
  }
  group.ok("config.entry", "The entry " + quoted(name) + " starts the bridge.");

  setup = Setup{file,
                name,
                entry.value("command", json()).is_string() ? entry["command"].get<std::string>()
                                                           : std::string(),
                {}};
  const json* env = entry.contains("env") ? &entry["env"] : nullptr;
  if (env != nullptr && !env->is_object()) {
    group.problem("config.key", "\"env\" is not an object of names and values.",
                  std::string(kCopySetup) + ".");
    return checks;
  }
  if (env != nullptr) {
    for (const auto& [variable, value] : env->items()) {
      if (value.is_string()) setup->env[variable] = value.get<std::string>();
    }
  }

  std::vector<std::string> variables;
  if (has_variable(setup->command)) variables.push_back("\"command\"");
  for (const auto& [variable, value] : setup->env) {
    if (has_variable(value)) variables.push_back(variable);
  }
  if (!variables.empty()) {
    std::string names;
    for (const std::string& variable : variables) names += (names.empty() ? "" : ", ") + variable;
    group.note("config.variables", "Some values hold ${...} variables (" + names +
                                       "): the app may replace them; the doctor cannot, and "
                                       "checks the text as written.");
  }

  check_command(group, entry);
  if (!group.stopped()) check_args(group, entry);
  if (!group.stopped()) check_key(group, env);
  if (!group.stopped()) check_home_listed(group, env, environment);
  return checks;
}

std::optional<std::string> bridge_home(const std::optional<Setup>& setup,
                                       const Environment& environment) {
  if (setup) {
    const auto listed = setup->env.find("HOME");
    if (listed != setup->env.end() && !has_variable(listed->second)) return listed->second;
  }
  const auto own = environment.find("HOME");
  if (own == environment.end()) return std::nullopt;
  return own->second;
}

std::vector<Check> check_mailbox(const std::optional<std::string>& home, uid_t user) {
  std::vector<Check> checks;
  Group group(checks);
  if (!home || home->empty()) {
    group.problem("mailbox.home", "There is no HOME, so the bridge cannot find its folders.",
                  "List HOME in the app's setup (\"env\") with the full path of your home folder.");
    return checks;
  }
  if ((*home)[0] != '/') {
    group.problem("mailbox.home",
                  "HOME is " + quoted(*home) + ", not a full path, so the bridge refuses it.",
                  "Set HOME to the full path of your home folder.");
    return checks;
  }
  struct stat status {};
  if (::stat(home->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    group.problem("mailbox.home", "HOME is " + quoted(*home) + ", which is not a folder here.",
                  "Set HOME to the full path of your home folder.");
    return checks;
  }
  group.ok("mailbox.home", "HOME is " + quoted(*home) + ", judged as " + user_name(user) +
                               " (uid " + std::to_string(user) + ").");
  for (const platform::FolderVisit& visit : agents::inspect_mailbox(*home, user)) {
    report_visit(group, visit, user);
    if (group.stopped()) break;
  }
  return checks;
}

std::vector<Check> check_workspace(const std::optional<std::string>& home, uid_t user,
                                   std::chrono::seconds max_age) {
  std::vector<Check> checks;
  Group group(checks);
  const std::string open_it = "Open Lanternfold on this computer, then run the doctor again.";
  if (!home || home->empty() || (*home)[0] != '/') {
    group.problem("workspace.open",
                  "Lanternfold's open record cannot be looked for without a "
                  "usable HOME.",
                  "List HOME in the app's setup (\"env\") with the full path of your home folder.");
    return checks;
  }
  platform::WalkRules rules;
  rules.user = user;
  rules.repair = false;
  std::optional<agents::Mailbox> mailbox;
  try {
    mailbox = agents::look_at_mailbox(*home, rules);
  } catch (const std::exception& error) {
    group.problem("workspace.open", std::string("The mailbox cannot be used: ") + error.what(),
                  "Fix the folder the mailbox check names, then run the doctor again.");
    return checks;
  }
  if (!mailbox) {
    group.problem("workspace.open", "Lanternfold is not open: it has not made its folders yet.",
                  open_it);
    return checks;
  }
  const std::string record_path = quoted((mailbox->root.path / "open.json").string());
  std::optional<agents::WorkspaceOpenRecord> record;
  if (const std::optional<json> value =
          agents::read_whole(mailbox->root, "open.json", kOpenRecordLimit)) {
    record = agents::open_record_from_json(*value);
  }
  const std::int64_t age = record ? now_in_seconds() - record->at : 0;
  switch (agents::workspace_state(*mailbox, max_age)) {
    case agents::WorkspaceState::open:
      group.ok("workspace.open",
               "Lanternfold is open (process " + std::to_string(record ? record->pid : 0) +
                   ", its open record written " + std::to_string(age) + " s ago).");
      return checks;
    case agents::WorkspaceState::no_mailbox:
    case agents::WorkspaceState::no_record:
      group.problem("workspace.open", "Lanternfold is not open (there is no " + record_path + ").",
                    open_it);
      return checks;
    case agents::WorkspaceState::unreadable_record:
      group.problem("workspace.open",
                    "Lanternfold's open record " + record_path + " cannot be read: it is not " +
                        user_name(user) + "'s own file, or not what Lanternfold writes.",
                    "Quit Lanternfold and open it again; if this stays, remove the record (rm " +
                        shell_quoted((mailbox->root.path / "open.json").string()) + ").");
      return checks;
    case agents::WorkspaceState::stale_record:
      group.problem("workspace.open",
                    "Lanternfold seems to have quit without saying so: its open record was "
                    "written " +
                        std::to_string(age) + " s ago (at most " + std::to_string(max_age.count()) +
                        " s counts as open).",
                    "Open it again.");
      return checks;
    case agents::WorkspaceState::dated_ahead:
      group.problem("workspace.open",
                    "Lanternfold's open record is dated " + std::to_string(-age) +
                        " s ahead of this computer's clock: a record left behind when the clock "
                        "was set back.",
                    "Check the computer's date and time, then quit Lanternfold and open it again.");
      return checks;
    case agents::WorkspaceState::process_gone:
      group.problem("workspace.open",
                    "Lanternfold seems to have quit without saying so: its process " +
                        std::to_string(record ? record->pid : 0) + " has ended.",
                    "Open it again.");
      return checks;
  }
  return checks;
}

std::vector<Check> check_live(const std::string& command, const Environment& setup_env,
                              const Surroundings& surroundings, bool call) {
  std::vector<Check> checks;
  Group group(checks);
  std::error_code error;
  const fs::path resolved = fs::canonical(command, error);
  group.ok("live.command", "The live check runs " + quoted(command) +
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

  handshake(group, command, only_env, surroundings);
  if (!group.stopped()) handshake(group, command, full_env, surroundings);
  if (!group.stopped()) per_request(group, command, only_env, surroundings);
  if (!group.stopped()) per_request(group, command, full_env, surroundings);
  if (call && !group.stopped()) {
    call_list_matters(group, command, full_env, surroundings);
    group.note("live.caller",
               "That request's caller was lanternfold-doctor, not the AI app: a workspace may "
               "treat the app differently.");
  }
  return checks;
}

std::vector<Check> run_checks(const Options& options, const Surroundings& given,
                              const JudgeAs& judge_as) {
  Surroundings surroundings = given;
  std::vector<Check> checks;
  std::optional<Setup> setup;
  if (options.config) {
    std::vector<Check> found =
        check_setup(*options.config, options.server, surroundings.environment, setup);
    checks.insert(checks.end(), found.begin(), found.end());
  } else {
    checks.push_back({"config.file", Status::note,
                      "No --config given: the AI app's setup was not checked (give its "
                      "configuration file with --config FILE).",
                      ""});
  }
  const std::optional<std::string> home = bridge_home(setup, surroundings.environment);
  if (judge_as) {
    if (std::optional<Check> note = judge_as(home, surroundings.user)) checks.push_back(*note);
  }
  const std::vector<Check> mailbox = check_mailbox(home, surroundings.user);
  checks.insert(checks.end(), mailbox.begin(), mailbox.end());
  if (has_problem(mailbox)) {
    checks.push_back(
        {"workspace.open", Status::note, "Not checked until the folder above is fixed.", ""});
  } else {
    const std::vector<Check> workspace =
        check_workspace(home, surroundings.user, surroundings.open_record_max_age);
    checks.insert(checks.end(), workspace.begin(), workspace.end());
  }
  if (has_problem(checks)) {
    checks.push_back({"live.command", Status::note,
                      "The live check was not run: it needs the problems above fixed first.", ""});
    return checks;
  }
  std::string command;
  Environment setup_env;
  if (setup) {
    command = setup->command;
    setup_env = setup->env;
  } else if (surroundings.bridge_beside) {
    command = surroundings.bridge_beside->string();
    const auto key = surroundings.environment.find("LANTERNFOLD_KEY");
    if (key != surroundings.environment.end()) setup_env["LANTERNFOLD_KEY"] = key->second;
  }
  if (command.empty() || has_variable(command)) {
    checks.push_back({"live.command", Status::note,
                      "The live check was not run: there is no command to start as written "
                      "(give the app's setup with --config FILE).",
                      ""});
    return checks;
  }
  const std::vector<Check> live = check_live(command, setup_env, surroundings, options.call);
  checks.insert(checks.end(), live.begin(), live.end());
  return checks;
}

std::optional<Check> judge_as_home_owner(const std::optional<std::string>& home, uid_t& user) {
  struct stat status {};
  if (::geteuid() != 0 || !home || home->empty() || (*home)[0] != '/' ||
      ::stat(home->c_str(), &status) != 0 || status.st_uid == 0) {
    return std::nullopt;
  }
  const uid_t owner = status.st_uid;
  user = owner;
  const std::string who = user_name(owner) + " (uid " + std::to_string(owner) + ")";
  const passwd* entry = ::getpwuid(owner);
  const gid_t group = entry != nullptr ? entry->pw_gid : status.st_gid;
  const bool became = (entry != nullptr ? ::initgroups(entry->pw_name, group) == 0
                                        : ::setgroups(0, nullptr) == 0) &&
                      ::setgid(group) == 0 && ::setuid(owner) == 0;
  if (!became) {
    return Check{"doctor.user", Status::note,
                 "Run as root: the folders are judged as " + who + ", the owner of " +
                     quoted(*home) + ", but the doctor could not become that user (" +
                     std::strerror(errno) + "), so the other checks may differ from the app's.",
                 ""};
  }
  return Check{"doctor.user", Status::note,
               "Run as root: judged as " + who + ", the owner of " + quoted(*home) +
                   ", whose AI apps start the bridge as that user.",
               ""};
}

std::string text_report(const std::vector<Check>& checks) {
  std::string out;
  std::size_t counts[3] = {0, 0, 0};
  for (const Check& check : checks) {
    ++counts[static_cast<int>(check.status)];
    std::string status = status_word(check.status);
    status.resize(8, ' ');
    out += status + check.id + ": " + printable(check.says) + "\n";
    if (check.status == Status::problem) out += "        fix: " + printable(check.fix) + "\n";
  }
  const auto plural = [](std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
  };
  const std::string tally =
      " (" + std::to_string(counts[0]) + " ok, " + plural(counts[1], "note") + ")";
  if (counts[2] == 0) return out + "No problem found" + tally + ".\n";
  return out + plural(counts[2], "problem") + " found" + tally +
         ": fix the first, then run lanternfold-doctor again.\n";
}

std::string json_report(const std::vector<Check>& checks) {
  nlohmann::ordered_json report;
  report["ok"] = !has_problem(checks);
  report["checks"] = nlohmann::ordered_json::array();
  for (const Check& check : checks) {
    nlohmann::ordered_json entry;
    entry["check"] = check.id;
    entry["status"] = status_word(check.status);
    entry["says"] = check.says;
    entry["fix"] = check.status == Status::problem ? check.fix : "";
    report["checks"].push_back(std::move(entry));
  }
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int exit_status(const std::vector<Check>& checks) {
  return has_problem(checks) ? 1 : 0;
}

}  // namespace lanternfold::doctor
