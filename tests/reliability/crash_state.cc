/*
 * Runs a command under strace, turns the trace into a list of changes under a home folder, and
 * tests what a crash after any number of those changes could leave on disk. TraceReader fills a
 * Recording; Model replays it once into one Effect per operation, under the same index. For each
 * crash point Explorer decides which name and data changes must have survived, enumerates or
 * samples the rest, and builds the resulting trees in a scratch home. A forked Checker child then
 * runs the mailbox readers on each tree and compares it with the Expectations for that crash
 * point. The starting tree has to be taken before the command runs, since the replay and the final
 * comparison both begin from it.
 */
#include "tests/reliability/crash_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"

extern char** environ;

namespace lanternfold::test::crash {
namespace {

using nlohmann::json;

// --- Reading the trace ---

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of text strace printed with -xx: every byte as \xNN, a few as \n and the like.
std::string unescaped(std::string_view text) {
  std::string out;
  // A fully escaped byte takes four characters, so a quarter of the length is enough for such
  // text; plainer text just makes the string grow.
  out.reserve(text.size() / 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it stands.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'x' && i + 2 < text.size() + 1 && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // For \x2f this gives 2 * 16 + 15 = 47, the slash.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == 't') {
      out += '\t';
    } else if (kind == 'r') {
      out += '\r';
    } else {
      // An escaped quote or backslash stands for itself, so only the backslash in front is
      // dropped.
      out += kind;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The arguments of a call, split at the commas outside brackets and quotes.
std::vector<std::string> arguments_of(std::string_view text) {
  // For 4</a,b>, "x,y", 3 the result has three parts: the comma in the path is passed over at
  // depth 1, the one in the string while quoted is set, and the parts come back without the blanks
  // around them.
  std::vector<std::string> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"')
      quoted = true;
    else if (c == '[' || c == '{' || c == '<' || c == '(')
      ++depth;
    else if (c == ']' || c == '}' || c == '>' || c == ')')
      --depth;
    else if (c == ',' && depth == 0) {
      parts.emplace_back(trimmed(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  // No comma follows the last argument, so it is added here; a call with no arguments gives an
  // empty list.
  if (start < text.size()) parts.emplace_back(trimmed(text.substr(start)));
  return parts;
}

// A quoted string argument's bytes.
std::string string_argument(std::string_view argument) {
  const std::size_t first = argument.find('"');
  const std::size_t last = argument.rfind('"');
  // An argument without a pair of quotes, such as NULL, comes back unchanged. Taking the last
  // quote as the end also leaves out an ellipsis that strace puts after a string it cut.
  if (first == std::string_view::npos || last <= first) return std::string(argument);
  return unescaped(argument.substr(first + 1, last - first - 1));
}

// The path strace showed for a descriptor ("4</a/b>", "AT_FDCWD</a>"); nothing for a pipe,
// a socket or a file no longer there.
std::optional<fs::path> descriptor_path(std::string_view argument) {
  // The first opening and the last closing bracket are used, so a path that itself holds a > stays
  // whole.
  const std::size_t open = argument.find('<');
  const std::size_t close = argument.rfind('>');
  if (open == std::string_view::npos || close <= open) return std::nullopt;
  std::string path = unescaped(argument.substr(open + 1, close - open - 1));
  // Pipes and sockets show up as pipe:[...] or socket:[...], which do not begin with a slash.
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The suffix marks a file whose name is gone; the text before it may by now name another file,
  // so it must not be used as a path.
  if (path.ends_with(" (deleted)")) return std::nullopt;
  return fs::path(path);
}

// The path a call names: absolute as given, or relative to the folder descriptor.
std::optional<fs::path> named_path(std::string_view folder, std::string_view name_argument) {
  // Calls without a folder argument pass "" as the folder. A relative name then has no base and
  // gives nothing, which the callers record as unresolved. The normalising is purely textual, so
  // that a/./b and a/b are the same file to the model; symbolic links are not looked up.
  const fs::path name = string_argument(name_argument);
  if (name.is_absolute()) return name.lexically_normal();
  const std::optional<fs::path> base = descriptor_path(folder);
  if (!base) return std::nullopt;
  return (*base / name).lexically_normal();
}

// The home itself counts as under it. The check for a slash keeps siblings out: with the home
// /h/a, the path /h/a/x is under it and /h/ab is not. The home must be normalised and have no
// slash at its end for this to hold.
bool is_under(const fs::path& path, const fs::path& home) {
  const std::string text = path.string();
  const std::string root = home.string();
  return text == root ||
         (text.size() > root.size() && text.starts_with(root) && text[root.size()] == '/');
}

// Files of the system that the traced processes may write without changing anything kept.
bool is_device_or_process_file(const fs::path& path) {
  const std::string text = path.string();
  return text.starts_with("/dev/") || text.starts_with("/proc/");
}

// Reads a trace line by line and keeps the unfinished calls of the traced processes between lines.
// An operation is added when its call has returned, so the operations stand in the order of
// completion, which is the order the crash points cut. The Recording is held by reference and must
// outlive the reader.
class TraceReader {
 public:
  TraceReader(const fs::path& home, Recording& recording) : home_(home), recording_(recording) {}

  void line(std::string_view text) {
    ++recording_.lines;
    pid_t pid = 0;
    // Both prefixes, "[pid 12] " and "12 ", end up as the same number; a line without either is
    // booked under process 0.
    if (text.starts_with("[pid ")) text.remove_prefix(5);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0) {
      pid = static_cast<pid_t>(std::stol(std::string(text.substr(0, digits))));
      text.remove_prefix(digits);
      if (!text.empty() && text.front() == ']') text.remove_prefix(1);
    }
    text = trimmed(text);
    // These lines tell of exits and signals, not of calls.
    if (text.empty() || text.starts_with("+++") || text.starts_with("---")) return;
    constexpr std::string_view kUnfinished = "<unfinished ...>";
    if (text.ends_with(kUnfinished)) {
      text.remove_suffix(kUnfinished.size());
      // When another process's call gets printed in between, strace splits a call in two. A thread
      // is inside one call at a time, so one pending text per number is enough.
      pending_[pid] = std::string(text);
      return;
    }
    std::string whole;
    if (text.starts_with("<... ")) {
      const std::size_t resumed = text.find(" resumed>");
      if (resumed == std::string_view::npos) return;
      const auto found = pending_.find(pid);
      // The second half of a call whose beginning was not seen cannot be put together and is
      // dropped.
      if (found == pending_.end()) return;
      // The 9 is the length of " resumed>". From "fsync(4</h/a> " and "<... fsync resumed>) = 0"
      // this makes "fsync(4</h/a> ) = 0", which call() reads like an unsplit line.
      whole = found->second + std::string(text.substr(resumed + 9));
      pending_.erase(found);
    } else {
      whole = std::string(text);
    }
    call(pid, whole);
  }

 private:
  void call(pid_t pid, const std::string& text) {
    const std::size_t open = text.find('(');
    // The last " = " is taken, because the arguments in front of the result may hold one too.
    const std::size_t equals = text.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos || equals < open) return;
    std::string_view head = trimmed(std::string_view(text).substr(0, equals));
    if (!head.ends_with(")")) return;
    const std::string name = text.substr(0, open);
    const std::string_view result = trimmed(std::string_view(text).substr(equals + 3));
    // A negative result is an error, and a question mark stands for a call that never returned a
    // value.
    const bool failed = result.empty() || result[0] == '-' || result[0] == '?';
    // Failed calls are listed here too, while operations holds successful changes only. The text
    // is cut so that a large write does not put its whole data into the list.
    recording_.calls.push_back(Call{pid, name, failed, text.substr(0, 200)});
    if (failed) return;  // no change
    // The length leaves out both parentheses: for fsync(4), open is 5 and the size is 8, so one
    // character is taken from position 6, the 4.
    const std::vector<std::string> args =
        arguments_of(head.substr(open + 1, head.size() - open - 2));
    // An argument that is not there reads as empty text, so a search for a flag in it finds
    // nothing instead of running past the list.
    const auto arg = [&](std::size_t i) -> std::string_view {
      return i < args.size() ? std::string_view(args[i]) : std::string_view();
    };

    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
      // A new process or thread runs its parent's program until it starts another.
      const pid_t child = static_cast<pid_t>(std::stol(std::string(result)));
      if (const auto parent = recording_.programs.find(pid); parent != recording_.programs.end()) {
        recording_.programs[child] = parent->second;
      }
    } else if (name == "execve" || name == "execveat") {
      // execveat has a folder descriptor in front of the path. Just the file name is kept, which
      // is what is_bridge() compares.
      const fs::path program = string_argument(arg(name == "execve" ? 0 : 1));
      recording_.programs[pid] = program.filename().string();
    } else if (name == "open" || name == "openat" || name == "creat" || name == "openat2") {
      // creat has no flags argument but means these two. For the others the flag names are
      // searched as text, which also works inside the structure that openat2 takes.
      const std::string_view flags =
          name == "creat" ? "O_CREAT|O_TRUNC" : arg(name == "open" ? 1 : 2);
      const bool creates = flags.find("O_CREAT") != std::string_view::npos;
      const bool truncates = flags.find("O_TRUNC") != std::string_view::npos;
      if (!creates && !truncates) return;
      // Because of the -y option the returned descriptor shows the path that was opened, so the
      // folder and name arguments need no resolving.
      const std::optional<fs::path> path = descriptor_path(result);
      if (!path) return note_unresolved(text);
      // One call with both flags gives two operations, and so a crash point between them. The
      // create must come first, as the truncate needs the file to be in the model; where the file
      // already exists the model turns the create into nothing.
      if (creates) add(pid, Step::make_file, *path, text, name);
      if (truncates) add(pid, Step::truncate, *path, text, name);
    } else if (name == "write" || name == "pwrite64") {
      const std::optional<fs::path> path = descriptor_path(arg(0));
      // What a process prints on its standard streams is its own business.
      if (!path || arg(0).starts_with("1<") || arg(0).starts_with("2<")) return;
      std::string bytes = string_argument(arg(1));
      // A short write is cut to what the call reported: of ten bytes offered with the result 4,
      // the first four are kept.
      bytes.resize(std::min<std::size_t>(bytes.size(), std::stoull(std::string(result))));
      Operation* operation = add(pid, Step::write, *path, text, name);
      if (operation != nullptr) {
        operation->bytes = std::move(bytes);
        if (name == "pwrite64") {
          operation->positioned = true;
          // The fourth argument is the place to write at. Without the positioned mark the model
          // puts the bytes at the end of the file.
          operation->offset = std::stoull(std::string(arg(3)));
        }
      }
    } else if (name == "writev" || name == "pwritev" || name == "pwritev2" || name == "fallocate" ||
               name == "copy_file_range" || name == "sendfile" || name == "splice") {
      const std::optional<fs::path> path = descriptor_path(arg(name == "splice" ? 2 : 0));
      if (path) unmodelled(*path, text);
    } else if (name == "ftruncate" || name == "truncate") {
      const std::optional<fs::path> path =
          name == "ftruncate" ? descriptor_path(arg(0)) : named_path("", arg(0));
      if (!path) return note_unresolved(text);
      Operation* operation = add(pid, Step::truncate, *path, text, name);
      // For a truncate step the offset field carries the new length.
      if (operation != nullptr) operation->offset = std::stoull(std::string(arg(1)));
    } else if (name == "fsync" || name == "fdatasync") {
      // Both calls become the same flush step. One whose path is unknown is left out without a
      // note, since it changes no file and leaving it out merely makes fewer changes count as
      // durable.
      if (const std::optional<fs::path> path = descriptor_path(arg(0))) {
        add(pid, Step::flush, *path, text, name);
      }
    } else if (name == "sync" || name == "syncfs") {
      // A sync has no path of its own; the home is given so that add() accepts it. The model takes
      // it as a flush of everything under the home.
      add(pid, Step::sync, home_, text, name);
    } else if (name == "rename" || name == "renameat" || name == "renameat2") {
      const bool plain = name == "rename";
      const std::optional<fs::path> from =
          plain ? named_path("", arg(0)) : named_path(arg(0), arg(1));
      const std::optional<fs::path> to =
          plain ? named_path("", arg(1)) : named_path(arg(2), arg(3));
      if (!from || !to) return note_unresolved(text);
      // An exchange moves two names at once, which a rename step with one source and one
      // destination cannot express.
      if (name == "renameat2" && arg(4).find("RENAME_EXCHANGE") != std::string_view::npos) {
        return unmodelled(*from, text);
      }
      // A move across the edge of the home has one end that the model does not hold. A move
      // entirely outside passes this line and is noted by add().
      if (is_under(*from, home_) != is_under(*to, home_)) return unmodelled(*from, text);
      Operation* operation = add(pid, Step::rename, *from, text, name);
      if (operation != nullptr) operation->to = *to;
    } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
      const std::optional<fs::path> path =
          name == "unlinkat" ? named_path(arg(0), arg(1)) : named_path("", arg(0));
      if (!path) return note_unresolved(text);
      // unlink has no third argument, so the search finds nothing and the step is the removal of a
      // file.
      const bool folder = name == "rmdir" || arg(2).find("AT_REMOVEDIR") != std::string_view::npos;
      add(pid, folder ? Step::remove_folder : Step::remove, *path, text, name);
    } else if (name == "mkdir" || name == "mkdirat") {
      const std::optional<fs::path> path =
          name == "mkdirat" ? named_path(arg(0), arg(1)) : named_path("", arg(0));
      if (!path) return note_unresolved(text);
      add(pid, Step::make_folder, *path, text, name);
    } else if (name == "link" || name == "linkat" || name == "symlink" || name == "symlinkat" ||
               name == "mknod" || name == "mknodat") {
      const std::optional<fs::path> path =
          name.ends_with("at")
              ? named_path(arg(name == "symlinkat" ? 1 : 0), arg(name == "symlinkat" ? 2 : 1))
              : named_path("", arg(name == "mknod" ? 0 : 1));
      if (!path) return note_unresolved(text);
      unmodelled(*path, text);
    }
  }

  // The operation, when it is under the home; a change elsewhere is noted instead.
  Operation* add(pid_t pid, Step step, const fs::path& path, const std::string& text,
                 const std::string& name) {
    // The pointer returned below goes into a vector and is good only until the next operation is
    // added, so callers fill in the remaining fields at once. They must also test it, as a path
    // outside the home gives null.
    if (!is_under(path, home_)) {
      const bool harmless =
          step == Step::flush || step == Step::sync || is_device_or_process_file(path);
      if (!harmless) recording_.outside.push_back(text.substr(0, 300));
      return nullptr;
    }
    Operation operation;
    operation.step = step;
    operation.pid = pid;
    operation.path = path;
    operation.call = name;
    recording_.operations.push_back(std::move(operation));
    return &recording_.operations.back();
  }

  // Collects changes that the model cannot replay. Those under the home are kept apart from those
  // outside, because they mean that the modelled states may differ from what the program really
  // left.
  void unmodelled(const fs::path& path, const std::string& text) {
    if (is_under(path, home_)) {
      recording_.unmodelled.push_back(text.substr(0, 300));
    } else if (!is_device_or_process_file(path)) {
      recording_.outside.push_back(text.substr(0, 300));
    }
  }

  // A change whose path the trace does not tell: it could be anywhere.
  void note_unresolved(const std::string& text) {
    recording_.outside.push_back(text.substr(0, 300));
  }

  fs::path home_;
  Recording& recording_;
  // The first halves of split calls, by process, until their second halves arrive.
  std::map<pid_t, std::string> pending_;
};

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as empty text, not as an error.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<fs::path> strace_program() {
  // The search path is not consulted: run() starts its program through posix_spawn, which needs
  // the full path.
  for (const char* place : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (::access(place, X_OK) == 0) return fs::path(place);
  }
  return std::nullopt;
}

// The status is the exit code, or 128 plus the signal number for a process that was killed.
struct Ran {
  int status = -1;
  std::string output;
};

// Together with the process number this makes the names of the output files differ between runs
// and between processes that share a folder.
int runs = 0;

// Runs `argv` with standard output and error into files under `folder`, and waits.
Ran run(const std::vector<std::string>& argv, const fs::path& folder, std::string* errors) {
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(++runs);
  const fs::path out = folder / ("lanternfold-run-" + unique + ".out");
  const fs::path err = folder / ("lanternfold-run-" + unique + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input the child cannot block waiting for someone to type. Output goes
  // to files instead of pipes, so the child can write any amount while this process does nothing
  // but wait.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawn wants pointers to non-const characters but does not write through them. They point
  // into argv, which therefore has to stay unchanged until the child has started.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  int status = 0;
  // A signal to this process can interrupt the wait without the child having ended, so the wait is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ran ran;
  // A child killed by signal 9 gives 137, as a shell would report it.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.output = read_text(out);
  if (errors != nullptr) *errors = read_text(err);
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(err, ignored);
  return ran;
}

fs::path work_folder() {
  // A TMPDIR that is set but empty is treated like one that is not set.
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// The parser depends on these. -y adds the paths that descriptor_path() reads, and -xx writes
// strings in hex, so that data with quotes or line ends cannot upset the splitting. The large -s
// keeps written bytes from being cut, as the model rebuilds file contents from them. -f follows
// child processes, and signal=none leaves out lines that line() would skip anyway.
const std::vector<std::string> kStraceOptions = {
    "-f",  "-y", "-qq",         "-s", "1000000",
    "-xx", "-e", "signal=none", "-e", "trace=%file,%desc,%process,fsync,fdatasync,sync,syncfs"};

// --- The replayer ---

constexpr int kNone = -1;

// What one operation did, resolved to the model's files and folders (nodes).
struct Effect {
  // An operation that changed nothing, or whose name was not found, leaves both changes_ marks
  // false, and later passes step over it. Data steps carry the whole content, so the state of a
  // file at any crash point can be read off without replaying its writes.
  Step step = Step::write;
  int node = kNone;    // the file or folder acted on
  int folder = kNone;  // where its name is (names), kNone otherwise
  std::string name;
  int to_folder = kNone;  // a rename's destination
  std::string to_name;
  std::string content;  // a data step: the file's whole content after it
  bool changes_names = false;
  bool changes_data = false;
  fs::path live_path;  // relative to the home, at the time
  fs::path live_to;
};

// A file or folder apart from its name. A rename moves the number to another entry, so data
// written under the old name is still found under the new one.
struct Node {
  bool folder = false;
  std::map<std::string, int> entries;  // a folder's, live
  std::string content;                 // a file's, live
};

// The names of one state: folder node to its entries.
using Names = std::map<int, std::map<std::string, int>>;

// Holds the live tree, as the running program saw it, and replays the recording on it once, in the
// constructor. What a crash could lose is not decided here; Explorer does that from the effects.
// The recording is kept by reference and must outlive the model.
class Model {
 public:
  explicit Model(const Recording& recording) : recording_(recording) {
    // The home has to be node 0, because resolve() starts its walk there.
    nodes_.push_back(Node{true, {}, {}});  // the home
    for (const auto& [path, entry] : recording.initial) {
      const int parent = resolve(path.parent_path());
      // A parent must come before its entries in this loop; an entry whose folder is not in the
      // model yet is left out.
      if (parent == kNone) continue;
      const int node = new_node(entry.folder);
      nodes_[node].content = entry.bytes;
      // The replay overwrites the content in the node, so the starting content is kept a second
      // time for the states that lose the later data.
      initial_content_[node] = entry.bytes;
      nodes_[parent].entries[path.filename().string()] = node;
    }
    // This has to be taken before the first operation is applied, since apply() changes the live
    // entries.
    initial_names_ = live_names();
    for (std::size_t i = 0; i < recording.operations.size(); ++i) {
      effects_.push_back(apply(recording.operations[i]));
      const Effect& effect = effects_.back();
      // A create may rightly end without a node, because opening an existing file with O_CREAT
      // changes no name. For the other steps a missing node means that the name was not known.
      const bool placed = effect.node != kNone || recording.operations[i].step == Step::make_file ||
                          recording.operations[i].step == Step::make_folder;
      if (!placed) unresolved_.push_back(i);
    }
  }

  // The operations on a name the model did not hold at the time: a gap in the recording.
  const std::vector<std::size_t>& unresolved() const { return unresolved_; }

  // Holds one effect per operation, including those that did nothing, so an index means the same
  // in both lists.
  const std::vector<Effect>& effects() const { return effects_; }
  const Names& initial_names() const { return initial_names_; }

  // A file made during the recording has no entry here and so starts out empty.
  std::string initial_content(int node) const {
    const auto found = initial_content_.find(node);
    return found == initial_content_.end() ? std::string() : found->second;
  }
  bool is_folder(int node) const { return nodes_[node].folder; }

 private:
  int new_node(bool folder) {
    nodes_.push_back(Node{folder, {}, {}});
    return static_cast<int>(nodes_.size()) - 1;
  }

  // The live node at `relative` (to the home), or kNone.
  int resolve(const fs::path& relative) const {
    // An empty path or "." gives the home. A path that leads through a file, or through a name
    // that is not there, gives kNone.
    int node = 0;
    for (const fs::path& part : relative) {
      if (part.empty() || part == ".") continue;
      if (!nodes_[node].folder) return kNone;
      const auto found = nodes_[node].entries.find(part.string());
      if (found == nodes_[node].entries.end()) return kNone;
      node = found->second;
    }
    return node;
  }

  fs::path relative(const fs::path& path) const { return path.lexically_relative(recording_.home); }

  Names live_names() const {
    Names names;
    // Empty folders get an entry as well, so that a state built from these names still contains
    // them.
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].folder) names[static_cast<int>(i)] = nodes_[i].entries;
    }
    return names;
  }

  // Changes the live tree and describes the change. A step that cannot be done leaves its case
  // early, before anything is touched, so the tree and the effect always agree.
  Effect apply(const Operation& operation) {
    Effect effect;
    effect.step = operation.step;
    const fs::path path = relative(operation.path);
    effect.live_path = path;
    const int parent = resolve(path.parent_path());
    const std::string name = path.filename().string();
    const int existing = path.empty() || path == "." ? 0 : resolve(path);
    switch (operation.step) {
      case Step::make_file:
      case Step::make_folder:
        // An existing name stays as it is, which covers opening a file with O_CREAT a second time.
        if (existing != kNone || parent == kNone) break;
        effect.node = new_node(operation.step == Step::make_folder);
        effect.folder = parent;
        effect.name = name;
        effect.changes_names = true;
        nodes_[parent].entries[name] = effect.node;
        break;
      case Step::write:
      case Step::truncate: {
        if (existing == kNone || nodes_[existing].folder) break;
        std::string& content = nodes_[existing].content;
        if (operation.step == Step::truncate) {
          // Making a file longer this way fills the new part with zero bytes, as the system does.
          content.resize(static_cast<std::size_t>(operation.offset));
        } else {
          // A write without an offset goes to the end. With one, a gap is filled with zeros: three
          // bytes at offset 8 of a five-byte file make it 11 long, with bytes 5 to 7 zero.
          const std::size_t at = operation.positioned ? operation.offset : content.size();
          if (content.size() < at + operation.bytes.size())
            content.resize(at + operation.bytes.size());
          content.replace(at, operation.bytes.size(), operation.bytes);
        }
        effect.node = existing;
        effect.content = content;
        effect.changes_data = true;
        break;
      }
      case Step::flush:
        effect.node = existing;
        break;
      case Step::sync:
        // Node 0 just marks the sync as placed; its effect on all nodes is worked out in Explorer
        // from the step.
        effect.node = 0;
        break;
      case Step::remove:
      case Step::remove_folder:
        if (existing == kNone || parent == kNone) break;
        effect.node = existing;
        effect.folder = parent;
        effect.name = name;
        effect.changes_names = true;
        // The node stays in the list without a name, so the numbers in earlier effects remain
        // valid.
        nodes_[parent].entries.erase(name);
        break;
      case Step::rename: {
        const fs::path to = relative(operation.to);
        effect.live_to = to;
        const int to_parent = resolve(to.parent_path());
        if (existing == kNone || parent == kNone || to_parent == kNone) break;
        effect.node = existing;
        effect.folder = parent;
        effect.name = name;
        effect.to_folder = to_parent;
        effect.to_name = to.filename().string();
        effect.changes_names = true;
        // The old name goes first and the new one is set after it. In the other order, a rename of
        // a file to its own name would remove it. A file that had the new name before simply loses
        // it.
        nodes_[parent].entries.erase(name);
        nodes_[to_parent].entries[effect.to_name] = existing;
        break;
      }
    }
    return effect;
  }

  const Recording& recording_;
  std::vector<Node> nodes_;
  std::map<int, std::string> initial_content_;
  Names initial_names_;
  std::vector<Effect> effects_;
  std::vector<std::size_t> unresolved_;
};

// --- What each state must keep ---

const fs::path kRootRelative =
    fs::path("Library") / "Application Support" / "Lanternfold" / "AI Apps";

// A record's place relative to the mailbox root ("open.json", "inbox/<id>.json", ...), or
// nothing for anything else (a staged sibling among them).
std::optional<std::string> record_place(const fs::path& relative_to_home) {
  // For a file 7.json in the inbox folder this gives "inbox/7.json". A path outside the root
  // begins with ".." once it is made relative and gives nothing. Names that start with a dot and
  // files in the taken folder give nothing either, so no state is required to hold them.
  const fs::path inside = relative_to_home.lexically_relative(kRootRelative);
  if (inside.empty() || inside.begin()->string() == "..") return std::nullopt;
  const std::string text = inside.string();
  if (text == "open.json") return text;
  const std::string folder = inside.parent_path().string();
  const std::string name = inside.filename().string();
  if ((folder == "inbox" || folder == "outbox") && name.ends_with(".json") &&
      !name.starts_with(".")) {
    return text;
  }
  return std::nullopt;
}

// The rules for one crash point, made from the recording alone and then held against each state
// built for that point. A place in written but not in required may be missing, yet if it is there
// it must be whole.
struct Expectations {
  std::map<std::string, std::set<std::string>> written;   // every whole content, by place
  std::map<std::string, std::set<std::string>> required;  // must be there, as one of these
  std::set<std::string> never_again;                      // request places never to be claimed
};

// Where the process that made operation `index` went on: its next operation, when that is the
// flush of a folder the operation changed (the call returned after it); else the operation.
std::size_t returned_at(const Recording& recording, const std::vector<Effect>& effects,
                        std::size_t index) {
  const pid_t pid = recording.operations[index].pid;
  // The first later operation of the same process decides, and those of other processes are passed
  // over. If a process renames at #4 and flushes the folder at #6, with another process's write at
  // #5, the result is 6; if #6 were a write, it would be 4.
  for (std::size_t next = index + 1; next < effects.size(); ++next) {
    if (recording.operations[next].pid != pid) continue;
    const Effect& flush = effects[next];
    const Effect& made = effects[index];
    // The test for kNone is needed because to_folder is kNone for anything but a rename, and a
    // flush that found no node would otherwise match it.
    if (flush.step == Step::flush && flush.node != kNone &&
        (flush.node == made.folder || flush.node == made.to_folder)) {
      return next;
    }
    return index;
  }
  return index;
}

bool is_bridge(const Recording& recording, pid_t pid) {
  // The map holds one program per process, the last one recorded for it. A process that is not in
  // it does not count as the bridge.
  const auto found = recording.programs.find(pid);
  return found != recording.programs.end() && found->second == "lanternfold-bridge";
}

// Walks the operations before the crash and works out which records must be there, which contents
// may be there and which requests must stay away. A change counts as promised once the call that
// made it had returned before the crash; until then both the old and the new state are accepted.
Expectations expectations_at(const Recording& recording, const Model& model, std::size_t crash) {
  Expectations expect;
  struct Commit {
    std::size_t returned;
    std::vector<std::string> contents;  // this one's and the later ones'
  };
  std::map<std::string, std::optional<Commit>> last;  // nothing: removed since
  for (const auto& [path, entry] : recording.initial) {
    if (const std::optional<std::string> place = record_place(path); place && !entry.folder) {
      expect.written[*place].insert(entry.bytes);
      // A record from before the recording counts as durable from the start.
      last[*place] = Commit{0, {entry.bytes}};
    }
  }
  const std::vector<Effect>& effects = model.effects();
  std::map<int, std::string> content;  // live content of the files, for what a rename carries
  std::map<int, std::string> made_in_place;
  for (std::size_t i = 0; i < crash; ++i) {
    const Effect& effect = effects[i];
    // Contents have to be followed even for staged files that are no records, because the rename
    // that turns one into a record carries its content along.
    if (effect.changes_data) content[effect.node] = effect.content;
    if (!effect.changes_names) continue;
    const auto current = [&](int node) {
      const auto found = content.find(node);
      return found != content.end() ? found->second : model.initial_content(node);
    };
    const std::optional<std::string> from = record_place(effect.live_path);
    if (effect.step == Step::rename) {
      const std::optional<std::string> to = record_place(effect.live_to);
      // The old place need not hold the record from here on. That it must not hold it is a
      // stronger rule, added further down and only after the call has returned.
      if (from) last[*from] = std::nullopt;
      if (to) {
        const std::string bytes = current(effect.node);
        expect.written[*to].insert(bytes);
        // While the new write has not returned, the older record or the newer one may be found.
        // With A durable and B just renamed over it, the place requires A or B.
        for (auto& [place, commit] : last) {
          if (place == *to && commit) commit->contents.push_back(bytes);
        }
        const std::size_t returned = returned_at(recording, effects, i);
        // Once the flush lies before the crash, the new content replaces the list. In the example
        // above only B is accepted then, and finding A means that the record went back.
        if (returned < crash) last[*to] = Commit{returned, {bytes}};
      }
      // A claim: out of the inbox into the taken folder.
      if (from && from->starts_with("inbox/") &&
          effect.live_to.parent_path().filename() == "taken" &&
          returned_at(recording, effects, i) < crash) {
        expect.never_again.insert(*from);
      }
    } else if (effect.step == Step::remove && from) {
      last[*from] = std::nullopt;
      // A withdrawal: the bridge removing its own request.
      if (from->starts_with("inbox/") && is_bridge(recording, recording.operations[i].pid) &&
          returned_at(recording, effects, i) < crash) {
        expect.never_again.insert(*from);
      }
    } else if (effect.step == Step::make_file && from) {
      // Written in place, not through a staged file: what it holds at the crash was "written".
      made_in_place[effect.node] = *from;
    }
  }
  // This waits until the walk is over because the data is written after the file was created. The
  // content at the crash is then the accepted one, and a shorter piece of it is reported as torn.
  for (const auto& [node, place] : made_in_place) {
    const auto found = content.find(node);
    expect.written[place].insert(found != content.end() ? found->second : std::string());
  }
  for (const auto& [place, commit] : last) {
    if (commit) expect.required[place].insert(commit->contents.begin(), commit->contents.end());
  }
  return expect;
}

// --- Building states ---

struct Choice {
  // Filled in two stages: name_choices() sets the kept and lost names, and data_choices() copies
  // that once per combination of file contents and adds the rest.
  std::set<std::size_t> kept;           // pending name operations kept
  std::vector<std::size_t> lost;        // pending name operations lost
  std::map<int, std::string> contents;  // file node to its content in this state
  std::vector<std::string> data_notes;  // what was cut, for reports
};

std::vector<int> folders_of(const Effect& effect) {
  std::vector<int> folders;
  if (effect.folder != kNone) folders.push_back(effect.folder);
  // A rename within one folder gives that folder once. Steps that change data alone give an empty
  // list.
  if (effect.to_folder != kNone && effect.to_folder != effect.folder)
    folders.push_back(effect.to_folder);
  return folders;
}

std::optional<std::string> file_at(const fs::path& path) {
  // lstat does not follow a symbolic link, so a link in a record's place does not count as a
  // record.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return read_text(path);
}

// The checker proper, in the child: raw files first, then the readers, then the clean-up.
std::string check_readers(const fs::path& home, const Expectations& expect,
                          const Recording& recording) {
  // The order matters. The readers claim and move files, so the raw records are read into present
  // before any reader runs, and later checks compare against that copy.
  std::ostringstream problems;
  const fs::path root = home / kRootRelative;
  // Every record there is one that was written, whole.
  std::map<std::string, std::string> present;
  for (const char* folder : {"", "inbox", "outbox"}) {
    std::error_code error;
    // A folder that this state does not have sets the error and gives an empty loop, which is fine
    // for an early crash.
    for (const fs::directory_entry& entry : fs::directory_iterator(root / folder, error)) {
      const fs::path relative =
          (kRootRelative / folder / entry.path().filename()).lexically_normal();
      const std::optional<std::string> place = record_place(relative);
      if (!place) continue;
      const std::optional<std::string> bytes = file_at(entry.path());
      if (!bytes) continue;
      present[*place] = *bytes;
      const auto written = expect.written.find(*place);
      if (written == expect.written.end() || !written->second.contains(*bytes)) {
        problems << *place << " holds " << bytes->size()
                 << " bytes that nobody wrote whole (torn): " << bytes->substr(0, 80) << "\n";
      }
    }
  }
  // One of the listed contents is enough, as a later write that had not returned may or may not
  // have reached the disk.
  for (const auto& [place, contents] : expect.required) {
    const auto found = present.find(place);
    if (found == present.end()) {
      problems << place << " is lost, though its durable write had returned\n";
    } else if (!contents.contains(found->second)) {
      problems << place << " went back to an older content after its write had returned\n";
    }
  }
  for (const std::string& place : expect.never_again) {
    if (present.contains(place)) {
      problems << place << " is waiting again, though it was withdrawn or claimed\n";
    }
  }

  // The readers, as a restarted workspace and a new bridge use them.
  ::setenv("HOME", home.c_str(), 1);
  // The call is given no path, so the scratch home reaches it through HOME. The variable is
  // changed in the forked child and leaves the explorer's own environment alone.
  const std::optional<agents::Mailbox> mailbox = agents::open_mailbox(agents::MailboxUse::look);
  if (!mailbox) {
    // A crash before the root was made rightly leaves nothing to open; a root that exists has to
    // open.
    if (fs::exists(root)) problems << "the mailbox root is there but does not open\n";
    return problems.str();
  }
  const agents::WorkspaceState workspace =
      agents::workspace_state(*mailbox, std::chrono::seconds(45));
  const bool record_whole = present.contains("open.json") && expect.written.contains("open.json") &&
                            expect.written.at("open.json").contains(present.at("open.json"));
  // Only these two results contradict a whole record; the other workspace states are accepted.
  if (record_whole && (workspace == agents::WorkspaceState::no_record ||
                       workspace == agents::WorkspaceState::unreadable_record)) {
    problems << "the open record is whole but its reader does not take it\n";
  }
  for (const std::string& id : agents::waiting_request_ids(*mailbox)) {
    const std::string place = "inbox/" + id + ".json";
    // Taking a request and finding it whole must go together. Either one without the other is a
    // fault: a torn file accepted, or a good one refused.
    const std::optional<agents::AiAppRequest> request = agents::take_request(*mailbox, id);
    if (request && expect.never_again.contains(place)) {
      problems << "request " << id << " was claimed again after it was withdrawn or claimed\n";
    }
    const auto raw = present.find(place);
    const bool whole = raw != present.end() && expect.written.contains(place) &&
                       expect.written.at(place).contains(raw->second);
    if (request && !whole) problems << "a torn " << place << " was claimed as a request\n";
    if (!request && whole) problems << place << " is whole but was not claimed\n";
    if (request && whole) {
      // The file is parsed again and both requests are compared as JSON, so spacing in the file
      // makes no difference. The false makes the parser return a discarded value on bad input
      // instead of throwing.
      const std::optional<agents::AiAppRequest> written =
          agents::request_from_json(json::parse(raw->second, nullptr, false));
      if (!written || agents::request_to_json(*written) != agents::request_to_json(*request)) {
        problems << place << " was claimed as another request than was written\n";
      }
    }
  }
  for (const auto& [place, bytes] : present) {
    if (!place.starts_with("outbox/")) continue;
    // The id is the file name without its ending: outbox/12.json gives 12.
    const std::string id = fs::path(place).stem().string();
    agents::UnreadableAnswerFile unreadable;
    const std::optional<agents::AiAppAnswer> answer = agents::take_answer(*mailbox, id, unreadable);
    const bool whole = expect.written.contains(place) && expect.written.at(place).contains(bytes);
    if (answer && !whole) problems << "a torn " << place << " was collected as an answer\n";
    // A file whose name is no request id need not be collected, though it may lie there whole.
    if (!answer && whole && agents::is_request_id(id)) {
      problems << place << " is whole but was not collected\n";
    }
  }

  // The clean-up as of a later time: everything there is an hour old.
  for (const char* folder : {"inbox", "outbox", "taken"}) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / folder, error)) {
      // Setting the times back makes the files older than the 60 seconds given to the clean-up
      // below, without any waiting.
      const timespec when{std::time(nullptr) - 3600, 0};
      const timespec times[2] = {when, when};
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  agents::discard_stale_answers(*mailbox, std::chrono::seconds(60));
  // Whatever the crash left, including staged files, must be gone from these three folders now.
  for (const char* folder : {"inbox", "outbox", "taken"}) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(root / folder, error)) {
      problems << "the clean-up left " << folder << "/" << entry.path().filename().string() << "\n";
    }
  }
  std::error_code error;
  // A staged sibling of open.json may remain in the root; a name not listed here has no business
  // there.
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name == "inbox" || name == "outbox" || name == "taken" || name == "open.json" ||
        name.starts_with(".open.json.lm-tmp-")) {
      continue;
    }
    problems << "the mailbox root holds " << name << ", which nothing clears\n";
  }

  // Nothing outside the mailbox differs, apart from the folders on its way.
  const Tree after = snapshot(home);
  const auto outside = [](const fs::path& path) {
    const fs::path inside = path.lexically_relative(kRootRelative);
    if (!inside.empty() && inside.begin()->string() != "..") return false;
    // The folders Library and Library/Application Support may appear or be missing, because the
    // mailbox needs them on its way. Another entry in Library counts as outside.
    for (fs::path on_way = kRootRelative; !on_way.empty(); on_way = on_way.parent_path()) {
      if (path == on_way) return false;
    }
    return true;
  };
  // The comparison is with the tree before the recording, so a recorded change outside the mailbox
  // is also reported when this state kept it.
  for (const auto& [path, entry] : recording.initial) {
    if (!outside(path)) continue;
    const auto found = after.find(path);
    if (found == after.end() || found->second.folder != entry.folder ||
        found->second.bytes != entry.bytes) {
      problems << "outside the mailbox, " << path.string() << " changed\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (outside(path) && !recording.initial.contains(path)) {
      problems << "outside the mailbox, " << path.string() << " appeared\n";
    }
  }
  return problems.str();
}

// A child process that checks states against one crash point's expectations, one per
// request, each within a time limit: forked once per crash point, and again after a state
// crashed or hung it, so that no reader's fault can take the explorer down with it.
class Checker {
 public:
  // The expectations and the recording are held by reference and must outlive the checker. The
  // child gets them as they are when it is forked, so later changes to them would not reach it.
  Checker(const fs::path& home, const Expectations& expect, const Recording& recording)
      : home_(home), expect_(expect), recording_(recording) {}
  // A copy would leave two owners of one child and one socket.
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker() { stop(); }

  // What broke in the state now under the home, or nothing.
  std::string check() {
    // The child is started on first use, and again here after an earlier state ended it. The tree
    // under the home must be complete before this call, as the child reads it as soon as it is
    // asked.
    if (pid_ < 0) start();
    if (pid_ < 0) return "no child for the checker\n";
    const char go = 'c';
    // MSG_NOSIGNAL turns a dead child into an error result; without it the signal for a broken
    // pipe could end this process.
    if (::send(socket_, &go, 1, MSG_NOSIGNAL) != 1) return ended();
    std::string reply;
    // The limit is for the whole reply, so a child that sends a little now and then cannot stretch
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        // The kill must come first, because stop() waits for the child and a hung one would not
        // end by itself.
        stop();
        return "a reader hung (30 s)\n";
      }
      pollfd ready{socket_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      const ssize_t count = ::read(socket_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      // An end of file here means that the child went away before it had finished its answer.
      if (count <= 0) return ended();
      reply.append(buffer, static_cast<std::size_t>(count));
      // serve() closes its answer with a zero byte, so a state without problems is answered by
      // that byte alone and gives an empty string here.
      if (!reply.empty() && reply.back() == '\0') {
        reply.pop_back();
        return reply;
      }
    }
  }

 private:
  void start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      return;
    }
    if (child == 0) {
      ::close(ends[0]);
      // The child has just closed the parent's end. If it kept that open, its own read would never
      // see the end of file that tells it to leave. serve() does not return, so the child never
      // goes on as a second explorer.
      serve(ends[1]);
    }
    ::close(ends[1]);
    pid_ = child;
    socket_ = ends[0];
  }

  [[noreturn]] void serve(int socket) {
    char go = 0;
    // One byte asks for one check. The loop ends when the parent closes its end of the pair.
    while (::read(socket, &go, 1) == 1) {
      std::string problems;
      try {
        problems = check_readers(home_, expect_, recording_);
      } catch (const std::exception& error) {
        // An exception becomes part of the answer, and the same child goes on to serve the next
        // state.
        problems = std::string("a reader threw: ") + error.what() + "\n";
      }
      problems += '\0';
      std::size_t done = 0;
      // A long list of problems may not fit into the socket at once, so the rest is sent in
      // further rounds.
      while (done < problems.size()) {
        const ssize_t count =
            ::send(socket, problems.data() + done, problems.size() - done, MSG_NOSIGNAL);
        // _exit leaves out the exit handlers and the output buffers copied from the parent, which
        // would otherwise be run or printed twice.
        if (count <= 0) ::_exit(1);
        done += static_cast<std::size_t>(count);
      }
    }
    ::_exit(0);
  }

  // The child ended mid-state: how.
  std::string ended() {
    // stop() also resets the child's number, so the next check() starts a fresh one.
    const int status = stop();
    if (WIFSIGNALED(status)) {
      return "a reader crashed with signal " + std::to_string(WTERMSIG(status)) + "\n";
    }
    return "the checker ended with " + std::to_string(WEXITSTATUS(status)) + "\n";
  }

  // The socket is closed before the wait: an idle child sits in read() and leaves at the end of
  // file, so waiting first would block for good. A second call finds nothing to do and returns 0.
  int stop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    int status = 0;
    if (pid_ > 0) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return status;
  }

  fs::path home_;
  const Expectations& expect_;
  const Recording& recording_;
  pid_t pid_ = -1;
  int socket_ = -1;
};

// Goes through the crash points, and for each through the name choices and the data choices below
// them. The members tie these steps together: data_choices() leaves its names in names_ and
// materialise() reads them, so the states of one name choice must be checked before the next is
// worked out. Random picks come from one generator with the given seed, so a run can be repeated.
class Explorer {
 public:
  Explorer(const Recording& recording, const fs::path& scratch, const ExploreOptions& options)
      : recording_(recording),
        model_(recording),
        scratch_(scratch),
        options_(options),
        random_(options.seed) {}

  Exploration run() {
    const auto started = std::chrono::steady_clock::now();
    result_.operations = recording_.operations.size();
    for (std::size_t index : model_.unresolved()) {
      result_.unresolved.push_back(describe(recording_, index));
    }
    result_.seed = options_.seed;
    // The end is included: three operations have four crash points, from before the first to after
    // the last.
    for (std::size_t crash = 0; crash <= recording_.operations.size(); ++crash) {
      ++result_.crash_points;
      explore_point(crash);
    }
    result_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result_;
  }

 private:
  void explore_point(std::size_t crash) {
    const std::vector<Effect>& effects = model_.effects();
    // The last flush of each node before the crash; a sync flushes them all.
    std::map<int, std::size_t> flushed;
    std::optional<std::size_t> synced;
    for (std::size_t i = 0; i < crash; ++i) {
      if (effects[i].step == Step::flush && effects[i].node != kNone) flushed[effects[i].node] = i;
      if (effects[i].step == Step::sync) synced = i;
    }
    const auto flush_of = [&](int node) -> std::optional<std::size_t> {
      // The later of the node's own flush and the last sync counts; without either the result is
      // empty.
      std::optional<std::size_t> at = synced;
      if (const auto found = flushed.find(node); found != flushed.end()) {
        at = at ? std::max(*at, found->second) : found->second;
      }
      return at;
    };
    // Names made durable by their folder's flush, and what a kept rename drags along.
    std::map<int, std::size_t> forced_below;  // folder: operations before this index are kept
    for (const auto& [node, at] : flushed) forced_below[node] = at;
    std::set<std::size_t> forced;
    // The walk goes backwards because a kept operation raises the bounds of its folders, and that
    // must be known before the earlier operations are judged.
    for (std::size_t i = crash; i-- > 0;) {
      if (!effects[i].changes_names) continue;
      bool keep = false;
      for (int folder : folders_of(effects[i])) {
        const std::optional<std::size_t> at = flush_of(folder);
        if ((at && i < *at) || (forced_below.contains(folder) && i < forced_below[folder]))
          keep = true;
      }
      if (!keep) continue;
      forced.insert(i);
      // Both folders of a kept rename are bound by it. Say #2 creates a file in A, #3 renames it
      // into B and #4 flushes B. Then #3 is kept, A's bound rises to 3, and #2 is kept although A
      // was never flushed.
      for (int folder : folders_of(effects[i]))
        forced_below[folder] = std::max(forced_below[folder], i);
    }
    // What is left may or may not have reached the disk, and these are the operations that the
    // name choices vary.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < crash; ++i) {
      if (effects[i].changes_names && !forced.contains(i)) pending.push_back(i);
    }

    // These are the same for all states of one crash point, so one child can check them all.
    const Expectations expect = expectations_at(recording_, model_, crash);
    Checker checker(scratch_ / "home", expect, recording_);
    for (Choice& names : name_choices(pending)) {
      for (Choice& state : data_choices(names, crash, flush_of, forced)) {
        check_state(crash, checker, state);
      }
    }
  }

  // Every way to keep a prefix of each folder's pending names (sampled past the bound).
  std::vector<Choice> name_choices(const std::vector<std::size_t>& pending) {
    const std::vector<Effect>& effects = model_.effects();
    std::vector<Choice> choices;
    // Keeps or loses the pending operations one after another. Once an operation on a folder is
    // lost, later ones on that folder are lost too. Two in the same folder thus give three choices
    // (both, the first, none), and two in separate folders give four.
    std::function<void(std::size_t, std::set<int>&, Choice&)> walk =
        [&](std::size_t at, std::set<int>& lost_folders, Choice& choice) {
          // The search stops one past the bound, which is how the caller below can tell too many
          // from just enough.
          if (choices.size() > options_.name_choices_per_point) return;
          if (at == pending.size()) {
            choices.push_back(choice);
            return;
          }
          const std::size_t index = pending[at];
          const std::vector<int> folders = folders_of(effects[index]);
          const bool blocked = std::any_of(folders.begin(), folders.end(),
                                           [&](int f) { return lost_folders.contains(f); });
          if (!blocked) {
            choice.kept.insert(index);
            walk(at + 1, lost_folders, choice);
            // The one Choice is shared by the whole search, so each branch takes back what it
            // added.
            choice.kept.erase(index);
          }
          // The set is copied, so that folders lost in this branch do not block others.
          std::set<int> now_lost = lost_folders;
          now_lost.insert(folders.begin(), folders.end());
          choice.lost.push_back(index);
          walk(at + 1, now_lost, choice);
          choice.lost.pop_back();
        };
    std::set<int> none;
    Choice empty;
    walk(0, none, empty);
    if (choices.size() <= options_.name_choices_per_point) return choices;
    // Too many: every name kept, every pending name lost, and random cuts between.
    result_.sampled = true;
    choices.clear();
    std::set<std::set<std::size_t>> seen;
    // Random cuts can repeat and repeats are dropped, so the number of attempts is limited as
    // well; otherwise a small set of possible choices might never fill the list.
    for (std::size_t attempt = 0; attempt < options_.name_choices_per_point * 4 &&
                                  choices.size() < options_.name_choices_per_point;
         ++attempt) {
      Choice choice;
      std::set<int> lost_folders;
      for (std::size_t index : pending) {
        const std::vector<int> folders = folders_of(effects[index]);
        const bool blocked = std::any_of(folders.begin(), folders.end(),
                                         [&](int f) { return lost_folders.contains(f); });
        // The first attempt keeps everything and the second loses everything, so both ends are
        // covered whatever the seed; after that each operation that is not blocked is a coin toss.
        const bool keep = !blocked && (attempt == 0 || (attempt != 1 && random_() % 2 == 0));
        if (keep) {
          choice.kept.insert(index);
        } else {
          choice.lost.push_back(index);
          lost_folders.insert(folders.begin(), folders.end());
        }
      }
      if (seen.insert(choice.kept).second) choices.push_back(std::move(choice));
    }
    return choices;
  }

  // The names of the state, and the files they reach with what data each may hold.
  template <typename FlushOf>
  std::vector<Choice> data_choices(Choice& names, std::size_t crash, const FlushOf& flush_of,
                                   const std::set<std::size_t>& forced) {
    const std::vector<Effect>& effects = model_.effects();
    // The names are built up again from the starting tree, applying in order the operations that
    // were forced or chosen and leaving out the lost ones.
    Names state = model_.initial_names();
    for (std::size_t i = 0; i < crash; ++i) {
      const Effect& effect = effects[i];
      if (!effect.changes_names || (!forced.contains(i) && !names.kept.contains(i))) continue;
      switch (effect.step) {
        case Step::make_file:
        case Step::make_folder:
          state[effect.folder][effect.name] = effect.node;
          // Naming the new folder in the map gives it an empty list of entries, so it exists even
          // if nothing in it survived.
          if (effect.step == Step::make_folder) state[effect.node];
          break;
        case Step::remove:
        case Step::remove_folder:
          state[effect.folder].erase(effect.name);
          break;
        case Step::rename:
          // The old name is removed only while it still belongs to the moved file; if it stands
          // for another node in this state, it stays.
          if (auto found = state[effect.folder].find(effect.name);
              found != state[effect.folder].end() && found->second == effect.node) {
            state[effect.folder].erase(found);
          }
          state[effect.to_folder][effect.to_name] = effect.node;
          break;
        default:
          break;
      }
    }
    names_ = state;
    // The files reachable from the home, each with the lengths it may keep.
    struct Options {
      int node;
      std::string current;
      std::vector<std::string> contents;
    };
    std::vector<Options> files;
    // Starts at the home and follows the names of this state. Files whose names were lost are not
    // reached, so no time is spent on varying their contents.
    std::function<void(int)> visit = [&](int folder) {
      for (const auto& [name, node] : state[folder]) {
        if (model_.is_folder(node)) {
          visit(node);
          continue;
        }
        // After the loop, durable is the content at the last data change before the file's flush,
        // and current the one at the last change before the crash. With nothing unflushed in
        // between they are equal, and the file has a single possible content.
        std::string durable = model_.initial_content(node);
        std::string current = durable;
        const std::optional<std::size_t> flushed = flush_of(node);
        for (std::size_t i = 0; i < crash; ++i) {
          if (!effects[i].changes_data || effects[i].node != node) continue;
          current = effects[i].content;
          if (flushed && i < *flushed) durable = current;
        }
        Options option{node, current, {}};
        if (durable == current) {
          option.contents.push_back(current);
        } else {
          // If data was only appended, the flushed part cannot be lost: durable "ab" and current
          // "abcd" give ab, abc and abcd. Otherwise any beginning of the new content is possible,
          // from nothing at all, and so is the old content, which is added at the end.
          const bool grows = current.starts_with(durable);
          std::size_t low = grows ? durable.size() : 0;
          std::vector<std::size_t> lengths;
          const std::size_t span = current.size() - low + 1;
          if (span <= options_.data_lengths_per_file) {
            for (std::size_t n = low; n <= current.size(); ++n) lengths.push_back(n);
          } else {
            result_.sampled = true;
            lengths = {low, current.size()};
            while (lengths.size() < options_.data_lengths_per_file) {
              // Picks lengths strictly between the two ends already in the list: with low 2 and a
              // size of 10 it is 3 plus 0 to 6, so 3 to 9. A length may come up twice.
              lengths.push_back(low + 1 + random_() % (current.size() - low - 1));
            }
          }
          for (std::size_t n : lengths) option.contents.push_back(current.substr(0, n));
          if (!grows) option.contents.push_back(durable);
        }
        files.push_back(std::move(option));
      }
    };
    visit(0);
    std::size_t combinations = 1;
    for (const Options& file : files) {
      // The cap keeps the product from overflowing when there are many files. With no files it
      // stays 1, and one state with just the folders is built.
      combinations = std::min<std::size_t>(combinations * file.contents.size(), 1u << 20);
    }
    std::vector<Choice> states;
    const auto pick = [&](const std::vector<std::size_t>& which) {
      Choice state = names;
      for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string& kept = files[f].contents[which[f]];
        state.contents[files[f].node] = kept;
        // A note is made only for a file that differs from what the program last saw, so a report
        // shows the data that was lost and not the rest.
        if (kept.size() != files[f].current.size() || kept != files[f].current) {
          state.data_notes.push_back(std::to_string(kept.size()) + " of " +
                                     std::to_string(files[f].current.size()) + " bytes of node " +
                                     std::to_string(files[f].node));
        }
      }
      states.push_back(std::move(state));
    };
    if (combinations <= options_.states_per_name_choice) {
      std::vector<std::size_t> which(files.size(), 0);
      for (;;) {
        pick(which);
        // Counts like an odometer, with the first file turning fastest. Two files with 2 and 3
        // contents give 00, 10, 01, 11, 02, 12; then both wheels wrap and the loop ends.
        std::size_t f = 0;
        for (; f < files.size(); ++f) {
          if (++which[f] < files[f].contents.size()) break;
          which[f] = 0;
        }
        if (f == files.size()) break;
      }
    } else {
      result_.sampled = true;
      // The shortest of each, the longest of each, then random combinations.
      std::set<std::vector<std::size_t>> seen;
      for (std::size_t attempt = 0; states.size() < options_.states_per_name_choice &&
                                    attempt < options_.states_per_name_choice * 4;
           ++attempt) {
        std::vector<std::size_t> which(files.size());
        for (std::size_t f = 0; f < files.size(); ++f) {
          const std::size_t count = files[f].contents.size();
          which[f] = attempt == 0 ? 0 : attempt == 1 ? count - 1 : random_() % count;
        }
        if (seen.insert(which).second) pick(which);
      }
    }
    return states;
  }

  // Writes the state's tree under the scratch home.
  void materialise(const Choice& state, const fs::path& home) {
    std::error_code ignored;
    // The previous state goes first, along with whatever the readers did to it, so states cannot
    // influence one another.
    fs::remove_all(home, ignored);
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    std::function<void(int, const fs::path&)> build = [&](int folder, const fs::path& at) {
      for (const auto& [name, node] : names_[folder]) {
        const fs::path path = at / name;
        if (model_.is_folder(node)) {
          ::mkdir(path.c_str(), 0700);
          build(node, path);
          continue;
        }
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) continue;
        // data_choices() gave a content to each file reachable through names_. If names_ came from
        // another choice, a node could be missing and at() would throw.
        const std::string& bytes = state.contents.at(node);
        std::size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t count = ::write(descriptor, bytes.data() + done, bytes.size() - done);
          if (count <= 0) break;
          done += static_cast<std::size_t>(count);
        }
        ::close(descriptor);
      }
    };
    build(0, home);
  }

  void check_state(std::size_t crash, Checker& checker, const Choice& state) {
    ++result_.states;
    materialise(state, scratch_ / "home");
    const std::string problems = checker.check();
    if (problems.empty()) return;
    ++result_.broken_states;
    // All broken states are counted, but the first three alone are described, to keep the report
    // readable.
    if (result_.broken.size() >= 3) return;
    BrokenState broken;
    broken.crash_point = crash;
    broken.rule = problems;
    std::ostringstream kept;
    kept << "pending names kept:";
    for (std::size_t i : state.kept) kept << " #" << i;
    kept << "; lost:";
    for (std::size_t i : state.lost) kept << " #" << i;
    for (const std::string& note : state.data_notes) kept << "; data kept: " << note;
    broken.state = kept.str();
    for (std::size_t i = 0; i < crash; ++i) {
      // A blank mark stands for an operation that was not open to choice: a name already forced by
      // a flush, or a step that changes no name.
      const char* mark = state.kept.contains(i) ? "kept "
                         : std::find(state.lost.begin(), state.lost.end(), i) != state.lost.end()
                             ? "LOST "
                             : "     ";
      broken.history.push_back(mark + describe(recording_, i));
    }
    result_.broken.push_back(std::move(broken));
  }

  const Recording& recording_;
  Model model_;
  fs::path scratch_;
  ExploreOptions options_;
  std::mt19937_64 random_;
  Names names_;
  Exploration result_;
};

const char* step_name(Step step) {
  switch (step) {
    case Step::make_file:
      return "create";
    case Step::write:
      return "write";
    case Step::truncate:
      return "truncate";
    case Step::flush:
      return "flush";
    case Step::sync:
      return "sync";
    case Step::rename:
      return "rename";
    case Step::remove:
      return "remove";
    case Step::make_folder:
      return "make folder";
    case Step::remove_folder:
      return "remove folder";
  }
  return "?";
}

}  // namespace

Tree snapshot(const fs::path& home) {
  Tree tree;
  std::error_code error;
  // An error ends the walk, and the entries found up to then are returned.
  for (auto entry = fs::recursive_directory_iterator(home, error);
       !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const fs::path relative = entry->path().lexically_relative(home);
    // This test has to come first, because is_directory() and is_regular_file() follow links.
    // Links are thus neither recorded nor entered.
    if (entry->is_symlink()) continue;
    if (entry->is_directory()) {
      // The keys are relative to the home, which lets check_readers() compare the tree of the
      // scratch home with that of the recorded one.
      tree[relative] = Entry{true, {}};
    } else if (entry->is_regular_file()) {
      tree[relative] = Entry{false, read_text(entry->path())};
    }
  }
  return tree;
}

Recording parse_trace(const std::string& trace, const fs::path& home, Tree initial) {
  Recording recording;
  // The paths in the trace are compared as text, so the home needs the same normal form, and it
  // needs it before the reader takes its copy.
  recording.home = home.lexically_normal();
  recording.initial = std::move(initial);
  TraceReader reader(recording.home, recording);
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    // A last line without a line end is read as well.
    if (end == std::string::npos) end = trace.size();
    reader.line(std::string_view(trace).substr(start, end - start));
    start = end + 1;
  }
  return recording;
}

std::optional<std::string> tracing_refused() {
  const std::optional<fs::path> strace = strace_program();
  if (!strace) return "strace is not installed (scripts/install-deps test installs it)";
  std::string errors;
  // Installed is not enough, since the system may forbid tracing. A trivial command is traced to
  // find out, and strace's own message is passed on as the reason.
  const Ran ran =
      run({strace->string(), "-f", "-o", "/dev/null", "--", "/bin/true"}, work_folder(), &errors);
  if (ran.status != 0) {
    return "strace cannot trace here (ptrace refused?): " + std::string(trimmed(errors));
  }
  return std::nullopt;
}

Recording record(const std::vector<std::string>& command, const fs::path& home,
                 std::string* output) {
  const std::optional<fs::path> strace = strace_program();
  if (!strace) throw std::runtime_error("strace is not installed");
  // This must come before the command starts, or the replay would begin from files that already
  // hold its changes.
  Tree initial = snapshot(home);
  const fs::path trace = work_folder() / ("lanternfold-trace-" + std::to_string(::getpid()));
  std::vector<std::string> argv = {strace->string()};
  argv.insert(argv.end(), kStraceOptions.begin(), kStraceOptions.end());
  // The double dash ends strace's options, so options of the traced command are not taken for its
  // own.
  argv.insert(argv.end(), {"-o", trace.string(), "--"});
  argv.insert(argv.end(), command.begin(), command.end());
  std::string errors;
  const Ran ran = run(argv, work_folder(), &errors);
  const std::string text = read_text(trace);
  std::error_code ignored;
  fs::remove(trace, ignored);
  // strace ends with the status of the command it ran, so a failure of either gets here. The trace
  // file has already been removed by then.
  if (ran.status != 0) {
    throw std::runtime_error("the traced command ended with " + std::to_string(ran.status) + ": " +
                             errors);
  }
  if (output != nullptr) *output = ran.output;
  return parse_trace(text, home, std::move(initial));
}

// Gives a copy as if the listed operations had never been made, for instance a flush, so that a
// test can see the explorer notice the gap. Later operations move down: without #1, the old #2
// becomes #1.
Recording without(const Recording& recording, const std::vector<std::size_t>& indices) {
  Recording changed = recording;
  changed.operations.clear();
  for (std::size_t i = 0; i < recording.operations.size(); ++i) {
    if (std::find(indices.begin(), indices.end(), i) == indices.end()) {
      changed.operations.push_back(recording.operations[i]);
    }
  }
  return changed;
}

fs::path mailbox_root(const fs::path& home) {
  return home / kRootRelative;
}

std::string describe(const Recording& recording, std::size_t index) {
  // The index must be within the operations. A line reads like "#3 name[812] rename (renameat) a
  // -> b", with paths relative to the home and a question mark for an unknown program.
  const Operation& operation = recording.operations[index];
  const auto program = recording.programs.find(operation.pid);
  std::ostringstream line;
  line << "#" << index << " " << (program != recording.programs.end() ? program->second : "?")
       << "[" << operation.pid << "] " << step_name(operation.step) << " (" << operation.call
       << ") " << operation.path.lexically_relative(recording.home).string();
  if (operation.step == Step::rename) {
    line << " -> " << operation.to.lexically_relative(recording.home).string();
  }
  if (operation.step == Step::write) line << ", " << operation.bytes.size() << " bytes";
  return line.str();
}

std::string Exploration::report() const {
  std::ostringstream text;
  text << operations << " operations, " << crash_points << " crash points, " << states << " states"
       << (sampled ? " (sampled)" : "") << ", " << broken_states << " broken; seed " << seed
       << "\n";
  for (const BrokenState& state : broken) {
    // The rule text already ends with a line break, so the two blanks after it indent the line
    // that follows.
    text << "crash after " << state.crash_point << " operations: " << state.rule << "  "
         << state.state << "\n  operations up to the crash:\n";
    for (const std::string& line : state.history) text << "    " << line << "\n";
  }
  return text.str();
}

Exploration explore(const Recording& recording, const fs::path& scratch,
                    const ExploreOptions& options) {
  // The folder named home inside scratch is deleted and built anew for each state, so it must not
  // hold anything worth keeping.
  Explorer explorer(recording, scratch, options);
  return explorer.run();
}

}  // namespace lanternfold::test::crash
