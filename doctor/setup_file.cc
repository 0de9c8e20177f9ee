/*
 * Reads an AI app's JSON setup, picks the entry that starts the bridge and checks its command,
 * arguments, key and HOME. check_setup runs the stages in order (read, parse, choose, check) and
 * returns at the first problem, since each stage relies on the one before. It fills `setup` once
 * an entry is chosen, so the caller can have a setup together with a problem. Values holding "${"
 * are noted and mostly not judged, because the app may replace them. check_key reports the key's
 * length, never its value. bridge_home then picks the HOME to look under.
 */
#include "doctor/setup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/utf8_text.h"
#include "doctor/wording.h"
#include "platform/unique_fd.h"

namespace lanternfold::doctor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Deeper than any setup, and shallow enough that copying a value cannot exhaust the stack.
constexpr std::size_t kSetupLevels = 64;

// Line and column (in characters, both from 1) of the byte at `offset` (from 0).
std::pair<std::size_t, std::size_t> line_and_column(const std::string& text, std::size_t offset) {
  // An offset past the end, as for a file that breaks off early, is moved to just after the last
  // byte.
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

// What the JSON library's message says after its own position, e.g. "syntax error while
// parsing ...", without the text it last read: that may be the key, broken by a raw line break
// or a bad backslash. Only its fixed words stay, and what it expected instead.
std::string parse_detail(const std::string& what) {
  const std::size_t at = what.find("syntax error");
  // Without a syntax error the message is reduced to fixed words, so a number from the file is not
  // repeated.
  if (at == std::string::npos) {
    return what.find("number overflow") != std::string::npos ? "a number too large to read"
                                                             : "not JSON";
  }
  // Drops the library's own position, because check_setup gives line and column itself.
  std::string detail = what.substr(at);
  const std::size_t read_at = detail.find("; last read: ");
  // With no "last read" part there is no text from the file to cut, so the message stays whole.
  if (read_at == std::string::npos) return detail;
  std::string expected;
  // The expected token is matched against whole endings from a fixed list, not searched for, since
  // the text last read may itself contain "; expected". For example "missing closing quote; last
  // read: ...; expected string literal" becomes "missing closing quote; expected string literal".
  // An ending not on the list is dropped.
  for (const char* token :
       {"true literal", "false literal", "null literal", "string literal", "number literal", "'['",
        "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"}) {
    const std::string ending = std::string("; expected ") + token;
    if (detail.size() >= ending.size() &&
        detail.compare(detail.size() - ending.size(), ending.size(), ending) == 0) {
      expected = ending;
    }
  }
  detail.erase(read_at);
  // "... must be escaped to \u000A or \n": the escapes would show with doubled backslashes.
  const std::size_t escapes = detail.find(" must be escaped to ");
  if (escapes != std::string::npos) detail.erase(escapes + std::strlen(" must be escaped"));
  return detail + expected;
}

// Reads the whole of `file` into `text` when it is a regular file of at most
// kSetupFileLimit bytes; otherwise the problem, in words. Never blocks on a FIFO or a device.
std::optional<std::string> read_setup_file(const fs::path& file, std::string& text) {
  const std::string name = quoted(file.string());
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, O_NOCTTY keeps a terminal from
  // becoming the controlling one, and O_CLOEXEC keeps the descriptor from programs started later.
  platform::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!descriptor) return "Cannot read " + name + ": " + std::strerror(errno) + ".";
  struct stat status {};
  // Asks about the open descriptor, not the path, so the type and size are those of the file that
  // is read even if the path is replaced meanwhile.
  if (::fstat(descriptor.get(), &status) != 0) {
    return "Cannot read " + name + ": " + std::strerror(errno) + ".";
  }
  if (S_ISDIR(status.st_mode)) return name + " is a folder, not a file.";
  if (S_ISFIFO(status.st_mode)) return name + " is a FIFO (a named pipe), not a file.";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return name + " is a device, not a file.";
  if (!S_ISREG(status.st_mode)) return name + " is not a regular file.";
  const std::string too_large = name + " is larger than 1 MiB, more than any AI app's setup.";
  // Turns away a file already too large before reading any of it. Both size tests use >, so a file
  // of exactly the limit is accepted.
  if (status.st_size > static_cast<off_t>(kSetupFileLimit)) return too_large;
  text.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(descriptor.get(), buffer, sizeof buffer);
    // A signal can interrupt the read before any byte arrives; that is no failure, so it tries
    // again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return "Cannot read " + name + ": " + std::strerror(errno) + ".";
    // End of file is the one way to succeed; nullopt means no trouble. After a failure in this
    // loop `text` may hold part of the file.
    if (count == 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
    if (text.size() > kSetupFileLimit) return too_large;  // it grew while being read
  }
}

std::string entry_names(const std::vector<std::pair<std::string, const json*>>& entries) {
  std::string names;
  for (const auto& [name, entry] : entries) names += (names.empty() ? "" : ", ") + quoted(name);
  return names.empty() ? "none" : names;
}

// Judged with the effective ids, the user's own once the doctor gave up root.
bool may_run(const fs::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string bridge_on_path() {
  const char* path = std::getenv("PATH");
  // An unset PATH is read as an empty one: the loop ends at once and the result is "".
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry means the current folder, and a relative one depends on it. Both are
    // skipped because the result is offered to the user as a full path.
    if (folder.empty() || folder[0] != '/') continue;
    const fs::path candidate = fs::path(folder) / kBridgeName;
    if (may_run(candidate)) return candidate.string();
  }
  return "";
}

// Expects `entry` to be an object, which check_setup has made sure of. Adds one line, going from
// the form of the value to the file behind it, so each test can rely on those before it.
void check_command(std::vector<Check>& checks, const json& entry) {
  const auto found = entry.find("command");
  if (found == entry.end() || !found->is_string() || found->get<std::string>().empty()) {
    add_problem(
        checks, "config.command", "The entry has no \"command\" naming the bridge.",
        std::string(kCopySetup) + "; its \"command\" is the full path of " + kBridgeName + ".");
    return;
  }
  const std::string command = found->get<std::string>();
  // Must come before the full path test: "${HOME}/bin/x" starts with '$' and would otherwise be
  // reported as not a full path.
  if (has_variable(command)) {
    add_note(checks, "config.command",
             "\"command\" is " + quoted(command) +
                 ", with a variable the doctor cannot replace: not checked.");
    return;
  }
  if (command[0] != '/') {
    // Looked up just to make the fix concrete. Finding the bridge on the doctor's PATH does not
    // make a bare name acceptable, since an app may search elsewhere.
    const std::string on_path = bridge_on_path();
    add_problem(checks, "config.command",
                "\"command\" is " + quoted(command) +
                    ", not a full path: AI apps start it from a folder and search path of "
                    "their own.",
                "Give the full path of " + std::string(kBridgeName) + " as \"command\"" +
                    (on_path.empty() ? "." : ": " + quoted(on_path) + "."));
    return;
  }
  struct stat status {};
  // stat follows links, so a link to the bridge is judged by the file it leads to.
  if (::stat(command.c_str(), &status) != 0) {
    // Looked at with the user's own access: a path the user may not see stays unseen.
    const int error = errno;
    // The error was copied first because the calls that build the message may change errno. EACCES
    // means a folder on the way could not be searched; the file may exist, so the words do not
    // call it missing.
    const std::string what = error == EACCES
                                 ? " cannot be looked at by " + user_name(::geteuid()) + " ("
                                 : std::string(" is not there (");
    add_problem(checks, "config.command", quoted(command) + what + std::strerror(error) + ").",
                std::string(kCopySetup) + ", or correct \"command\" to where " + kBridgeName +
                    " is installed.");
    return;
  }
  // Comes before the test for running, since on a folder the execute permission means search and
  // would pass.
  if (!S_ISREG(status.st_mode)) {
    add_problem(
        checks, "config.command", quoted(command) + " is not a file.",
        "Correct \"command\" to the path of the " + std::string(kBridgeName) + " file itself.");
    return;
  }
  if (!may_run(command)) {
    // Executable, but not for this user: another's file, or root's alone.
    const bool runnable_by_some = (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    // A file of mode 0700 owned by root is executable, but not for ann, so the message names her,
    // the mode and the owner. A file of mode 0644 is simply not executable. The chmod is offered
    // to the file's owner alone, as another user could not carry it out.
    add_problem(checks, "config.command",
                quoted(command) + " may not be run" +
                    (runnable_by_some
                         ? " by " + user_name(::geteuid()) + " (mode " + mode_text(status.st_mode) +
                               ", owner " + user_name(status.st_uid) + ")."
                         : std::string(" (it is not executable).")),
                status.st_uid == ::geteuid()
                    ? "Run: chmod +x " + shell_quoted(command)
                    : "Install Lanternfold again, or " + std::string(kAskManager) +
                          " to make it executable.");
    return;
  }
  add_ok(checks, "config.command", quoted(command) + " is there and may be run.");
}

void check_args(std::vector<Check>& checks, const json& entry) {
  const auto found = entry.find("args");
  // A missing "args" and an empty list mean the same to the bridge.
  if (found == entry.end() || (found->is_array() && found->empty())) {
    add_ok(checks, "config.args", "No arguments: the bridge takes none.");
    return;
  }
  // A value of another type, null included, has no count and is described as something other than
  // a list; ["a"] gives "1 argument".
  const std::size_t count = found->is_array() ? found->size() : 0;
  const std::string what = !found->is_array()
                               ? std::string("something other than a list")
                               : std::to_string(count) + (count == 1 ? " argument" : " arguments");
  add_problem(checks, "config.args", "\"args\" gives " + what + ": the bridge takes no arguments.",
              "Remove \"args\" from the entry (an empty list [] is fine too).");
}

// `env` is null when the entry has no "env"; this is reported like an "env" without the key.
void check_key(std::vector<Check>& checks, const json* env) {
  // The default iterator is just a placeholder. The null test on the next line has to come first,
  // or env->end() would go through a null pointer.
  const auto found = env != nullptr ? env->find("LANTERNFOLD_KEY") : json::const_iterator();
  if (env == nullptr || found == env->end()) {
    add_problem(checks, "config.key",
                "\"env\" has no LANTERNFOLD_KEY: every call would say this connection has no "
                "key.",
                std::string(kCopySetup) + ", with its \"env\" and the key in it.");
    return;
  }
  if (!found->is_string()) {
    add_problem(checks, "config.key", "LANTERNFOLD_KEY is not text in quotes.",
                std::string(kCopySetup) + ".");
    return;
  }
  const std::string key = found->get<std::string>();
  if (key.empty()) {
    add_problem(checks, "config.key",
                "LANTERNFOLD_KEY is empty: every call would say this "
                "connection has no key.",
                std::string(kCopySetup) + ".");
    return;
  }
  // Comes before the tests of the key's ends, as the text the app puts in may begin and end
  // differently. It is a note, so HOME is still checked.
  if (has_variable(key)) {
    add_note(checks, "config.key",
             "LANTERNFOLD_KEY holds a variable the doctor cannot replace: not checked.");
    return;
  }
  // The length lets the user compare with the key they copied without putting it in a report that
  // may be shared.
  const std::string length =
      " (" + std::to_string(characters_in(key)) + " characters; the key itself is not shown)";
  if (!agents::is_utf8(key)) {
    add_problem(checks, "config.key", "LANTERNFOLD_KEY is not valid UTF-8 text" + length + ".",
                std::string(kCopySetup) + ".");
    return;
  }
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto line_break = [](char c) { return c == '\n' || c == '\r'; };
  // The key is not empty here, so it has a first and a last character.
  const char first = key.front(), last = key.back();
  if (space(first) || space(last)) {
    // With spaces at both ends the last one is named: a space, abc and a line feed gives "ends
    // with a line break". The fix speaks of both ends, so one correction is enough.
    const char at = space(last) ? last : first;
    const std::string what = line_break(at) ? "a line break" : at == '\t' ? "a tab" : "a space";
    add_problem(checks, "config.key",
                "LANTERNFOLD_KEY " + std::string(space(last) ? "ends" : "starts") + " with " +
                    what + length + ": Lanternfold would not know this key.",
                "Remove the spaces and line breaks around the key in \"env\" (or paste it "
                "again from Lanternfold, as it is).");
    return;
  }
  // A quote mark at either end is enough. JSON's own quotes went with the parse, so one found here
  // is part of the value, as in "\"abc\"".
  if (first == '"' || first == '\'' || last == '"' || last == '\'') {
    add_problem(checks, "config.key",
                "LANTERNFOLD_KEY is wrapped in quotes of its own" + length +
                    ": Lanternfold would not know this key.",
                "Remove the quote marks inside the key's own quotes in \"env\".");
    return;
  }
  add_ok(checks, "config.key", "LANTERNFOLD_KEY is set" + length + ".");
}

// `environment` supplies just the example path in the fixes; what is judged is the HOME listed in
// `env`.
void check_home_listed(std::vector<Check>& checks, const json* env,
                       const Environment& environment) {
  const auto doctor_home = environment.find("HOME");
  // The doctor's own HOME serves as the example when it is a full path; when missing, empty or
  // relative, a pattern for the user to fill in takes its place.
  const std::string example = doctor_home != environment.end() && !doctor_home->second.empty() &&
                                      doctor_home->second[0] == '/'
                                  ? doctor_home->second
                                  : std::string("/Users/<your user name>");
  const auto found = env != nullptr ? env->find("HOME") : json::const_iterator();
  const std::string add = "Add \"HOME\": " + quoted(example) + " to \"env\", then restart the app.";
  if (env == nullptr || found == env->end()) {
    add_problem(checks, "config.home",
                "\"env\" does not list HOME: apps that pass only \"env\" (the MCP SDK 1.0 to "
                "1.12 and those built on them) start the bridge without it, and every call "
                "says Lanternfold could not find your home folder.",
                add);
    return;
  }
  if (!found->is_string() || found->get<std::string>().empty()) {
    add_problem(checks, "config.home", "HOME in \"env\" is empty or not text.", add);
    return;
  }
  const std::string home = found->get<std::string>();
  // Comes before the full path test, which "${HOME}" would fail. The note matches bridge_home,
  // which passes over such a value and uses the environment's HOME.
  if (has_variable(home)) {
    add_note(checks, "config.home",
             "HOME is " + quoted(home) +
                 ", with a variable the doctor cannot replace; the mailbox is "
                 "checked under this Terminal's HOME instead.");
    return;
  }
  if (home[0] != '/') {
    add_problem(checks, "config.home",
                "HOME is " + quoted(home) +
                    ", not a full path: the bridge refuses it, since it would name a different "
                    "folder from every current folder.",
                "Set HOME in \"env\" to the full path of your home folder, " + quoted(example) +
                    ", then restart the app.");
    return;
  }
  // Whether the folder exists is not looked at here; check_mailbox does that for the HOME it is
  // given.
  add_ok(checks, "config.home",
         "HOME is listed as " + quoted(home) + ": the bridge finds your folders with every app.");
}

}  // namespace

// "${" alone counts, closed or not. "$HOME/x" and "~/x" do not, so they are judged as written and
// fail the full path tests.
bool has_variable(const std::string& text) {
  return text.find("${") != std::string::npos;
}

std::vector<Check> check_setup(const fs::path& file, const std::optional<std::string>& server,
                               const Environment& environment, std::optional<Setup>& setup) {
  std::vector<Check> checks;
  std::string text;
  if (std::optional<std::string> trouble = read_setup_file(file, text)) {
    add_problem(checks, "config.file", *trouble,
                "Give --config the AI app's MCP configuration file (for one app it is named "
                "in its settings, often ending in .json).");
    return checks;
  }
  agents::JsonTextError error;
  std::optional<json> parsed =
      agents::parse_json_text(text, kSetupLevels, /*comments=*/true, error);
  // Kept apart from the syntax errors below: the file may be valid JSON, so there is no position
  // to correct.
  if (!parsed && error.kind == agents::JsonTextError::Kind::too_deep) {
    add_problem(
        checks, "config.file",
        quoted(file.string()) + " is nested more than " + std::to_string(kSetupLevels) +
            " levels deep, far more than any AI app's setup.",
        "Give --config the AI app's MCP configuration file, " + std::string(kOrCopySetup) + ".");
    return checks;
  }
  // A syntax error reported at byte 5 is at offset 4, and 0 stays 0 instead of wrapping below
  // zero. The position of a NUL byte is used as it is.
  if (!parsed) {
    // The library counts the bytes read, the one that broke the parse included.
    const std::size_t offset = error.kind == agents::JsonTextError::Kind::nul_byte ? error.byte
                               : error.byte == 0                                   ? 0
                                                                                   : error.byte - 1;
    const auto [line, column] = line_and_column(text, offset);
    const std::string where = "line " + std::to_string(line) + ", column " + std::to_string(column);
    add_problem(
        checks, "config.file",
        quoted(file.string()) + " is not valid JSON at " + where + ": " +
            (error.kind == agents::JsonTextError::Kind::nul_byte ? std::string("a NUL byte")
                                                                 : parse_detail(error.message)) +
            ".",
        "Correct the file at " + where +
            " (comments are allowed; a comma before } or ] is not), then restart the "
            "app.");
    return checks;
  }
  // The entry pointers gathered below point into this object, so it has to live, unchanged, until
  // the function ends.
  const json config = std::move(*parsed);
  add_ok(checks, "config.file",
         "Read " + quoted(file.string()) + " as JSON (comments allowed, trailing commas not).");

  std::vector<std::pair<std::string, const json*>> entries;
  for (const char* list : {"mcpServers", "servers"}) {
    // On a const object, [] needs a key that exists, so contains is asked first.
    if (!config.is_object() || !config.contains(list) || !config[list].is_object()) continue;
    for (const auto& [name, entry] : config[list].items()) entries.emplace_back(name, &entry);
  }
  if (entries.empty()) {
    add_problem(checks, "config.entry",
                "The file has no server entries (\"mcpServers\" or \"servers\").",
                "Give --config the file the AI app reads its MCP servers from, " +
                    std::string(kOrCopySetup) + " into it.");
    return checks;
  }
  std::vector<std::pair<std::string, const json*>> chosen;
  for (const auto& [name, entry] : entries) {
    // With --server the name alone decides, whatever the entry's command is, and the entry may not
    // even be an object.
    if (server) {
      if (name == *server) chosen.emplace_back(name, entry);
      continue;
    }
    // The order matters: value() throws on anything but an object, and asking for a string throws
    // when "command" has another type. The last path component is compared, so the bridge is
    // recognized in any folder.
    if (entry->is_object() && entry->value("command", json()).is_string() &&
        fs::path(entry->value("command", std::string())).filename() == kBridgeName) {
      chosen.emplace_back(name, entry);
    }
  }
  if (chosen.empty()) {
    add_problem(
        checks, "config.entry",
        server
            ? "No entry is named " + quoted(*server) + " (entries: " + entry_names(entries) + ")."
            : "No entry starts " + std::string(kBridgeName) + " (entries: " + entry_names(entries) +
                  ").",
        server ? "Give --server one of the entries' names."
               : "Name the bridge's entry with --server NAME, " + std::string(kOrCopySetup) + ".");
    return checks;
  }
  if (chosen.size() > 1) {
    add_problem(
        checks, "config.entry",
        "Several entries start " + std::string(kBridgeName) + ": " + entry_names(chosen) + ".",
        "Name the one to check with --server NAME.");
    return checks;
  }
  const auto& [name, entry_pointer] = chosen.front();
  const json& entry = *entry_pointer;
  // Can be true just for an entry chosen by name, since the search by command takes objects alone.
  if (!entry.is_object()) {
    add_problem(checks, "config.entry", "The entry " + quoted(name) + " is not an object.",
                std::string(kCopySetup) + ".");
    return checks;
  }
  add_ok(checks, "config.entry", "The entry " + quoted(name) + " starts the bridge.");

  // From here on `setup` is filled, even if a later check finds a problem; the returns above leave
  // it untouched. A missing or non-text command is stored as empty, and check_command reports it.
  setup = Setup{file,
                name,
                entry.value("command", json()).is_string() ? entry["command"].get<std::string>()
                                                           : std::string(),
                {}};
  const json* env = entry.contains("env") ? &entry["env"] : nullptr;
  if (env != nullptr && !env->is_object()) {
    add_problem(checks, "config.key", "\"env\" is not an object of names and values.",
                std::string(kCopySetup) + ".");
    return checks;
  }
  if (env != nullptr) {
    for (const auto& [variable, value] : env->items()) {
      // Values that are not text are left out of setup->env. For the key and HOME they still come
      // to light, because check_key and check_home_listed read the JSON itself.
      if (value.is_string()) setup->env[variable] = value.get<std::string>();
    }
  }

  std::vector<std::string> variables;
  if (has_variable(setup->command)) variables.push_back("\"command\"");
  for (const auto& [variable, value] : setup->env) {
    // Collects the names, not the values, so a key that holds a variable is not printed.
    if (has_variable(value)) variables.push_back(variable);
  }
  if (!variables.empty()) {
    std::string names;
    for (const std::string& variable : variables) names += (names.empty() ? "" : ", ") + variable;
    add_note(checks, "config.variables",
             "Some values hold ${...} variables (" + names +
                 "): the app may replace them; the doctor cannot, and "
                 "checks the text as written.");
  }

  // Problems found earlier have already returned, so the first check needs no guard. A note does
  // not stop the chain: a command with a variable still gets its arguments, key and HOME checked.
  check_command(checks, entry);
  if (!has_problem(checks)) check_args(checks, entry);
  if (!has_problem(checks)) check_key(checks, env);
  if (!has_problem(checks)) check_home_listed(checks, env, environment);
  return checks;
}

std::optional<std::string> bridge_home(const std::optional<Setup>& setup,
                                       const Environment& environment) {
  // A HOME listed in the setup wins over the environment's, even when it is empty. With "${HOME}"
  // listed and /Users/ann in the environment the result is /Users/ann; with neither usable it is
  // nullopt, which check_mailbox reports as no HOME.
  if (setup) {
    const auto listed = setup->env.find("HOME");
    if (listed != setup->env.end() && !has_variable(listed->second)) return listed->second;
  }
  const auto own = environment.find("HOME");
  if (own == environment.end()) return std::nullopt;
  return own->second;
}

}  // namespace lanternfold::doctor
