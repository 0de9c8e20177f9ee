// Failing system calls during whole exchanges: the real bridge, stand-in and library (the fault
// driver) each run one exchange under strace, which fails one call of that one process per run
// (-e inject=CALL:error=ERRNO:when=N). Every call of each kind that a fault-free exchange makes
// is a site; each site is failed with each error that call can plausibly return. What every run
// must show: no crash or hang past the call's bounds, exit 0 at the end of input, a sentence
// that is true of what happened, nothing lost or doubled, nothing left behind after the next
// clean-up and nothing touched outside the mailbox.
//
// The plain suite tries a representative sweep (the first, second, middle and last site of each
// kind); LANTERNFOLD_FAULT_SWEEP=full (scripts/reliability --full) tries every site, and waits
// out the bridge's own 20 seconds where the workspace took a request and could not answer it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "tests/reliability/crash_state.h"
#include "tests/support/kit.h"

namespace lanternfold::test::faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char kKey[] = "fault-key";
constexpr const char kStrace[] = "/usr/bin/strace";
const std::string kCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_matters"}})"
    "\n";

// The bridge's sentences, as the user reads them.
constexpr const char kNotOpen[] = "Lanternfold is not open on this computer.";
constexpr const char kHomeUnusable[] = "Lanternfold could not find your home folder";
constexpr const char kFolderRefused[] = "Lanternfold could not use its folders";
constexpr const char kDiskFull[] = "The disk is too full for Lanternfold";
constexpr const char kNothingAsked[] = "Lanternfold did not answer in time, so nothing was asked";
constexpr const char kTakenNotAnswered[] = "Lanternfold took this request but did not answer";
constexpr const char kNotReached[] = "Lanternfold could not be reached. Nothing was changed";
constexpr const char kSandboxed[] = "Lanternfold could not reach its folder from this app";
constexpr const char kCannotLock[] = "which cannot lock files";

enum class Side { bridge, standin, library };

const char* side_name(Side side) {
  switch (side) {
    case Side::bridge:
      return "bridge";
    case Side::standin:
      return "standin";
    case Side::library:
      return "library";
  }
  return "?";
}

// Each call the injector fails, with the errors it can plausibly return. close is left out: a
// close that fails on Linux has still released the descriptor, which an injected one has not.
const std::map<std::string, std::vector<std::string>>& plausible_errors() {
  static const std::map<std::string, std::vector<std::string>> errors = {
      {"openat",
       {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EPERM", "EMFILE", "ENFILE", "ENOMEM", "EROFS",
        "EINTR"}},
      {"mkdirat", {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EPERM", "EROFS", "ENOMEM"}},
      {"write", {"EIO", "ENOSPC", "EDQUOT", "EINTR", "EAGAIN"}},
      {"fsync", {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EINTR"}},
      {"renameat", {"EIO", "ENOSPC", "EDQUOT", "EACCES", "EPERM", "EROFS", "ENOMEM"}},
      {"flock", {"EINTR", "ENOLCK", "EAGAIN"}},
      {"unlinkat", {"EIO", "EACCES", "EPERM", "EROFS", "ENOMEM"}},
      {"getdents64", {"EIO", "ENOMEM"}},
      {"newfstatat", {"EIO", "EACCES", "ENOMEM", "EINTR"}},
      {"fstat", {"EIO", "ENOMEM"}},
      {"read", {"EIO", "EINTR", "ENOMEM", "EAGAIN"}},
      {"fchmodat", {"EIO", "EPERM", "EROFS"}},
      {"fstatfs", {"EIO", "ENOMEM", "EINTR"}},
      {"inotify_init1", {"EMFILE", "ENFILE", "ENOMEM"}},
      {"inotify_add_watch", {"EACCES", "ENOMEM", "ENOSPC"}},
      {"poll", {"EINTR", "ENOMEM"}},
      // Without GRND_NONBLOCK, as the C library asks, it waits for entropy instead of EAGAIN.
      {"getrandom", {"EINTR"}},
      {"kill", {"EPERM"}},
  };
  return errors;
}

// The errors one site can plausibly return: an open that creates nothing meets no full disk
// and no read-only volume.
std::vector<std::string> errors_at(const std::string& call, const std::string& text) {
  std::vector<std::string> errors = plausible_errors().at(call);
  if (call == "openat" && text.find("O_CREAT") == std::string::npos) {
    std::erase_if(errors, [](const std::string& error) {
      return error == "ENOSPC" || error == "EDQUOT" || error == "EROFS";
    });
  }
  return errors;
}

bool full_sweep() {
  const char* sweep = std::getenv("LANTERNFOLD_FAULT_SWEEP");
  return sweep != nullptr && std::string(sweep) == "full";
}

struct Injection {
  std::string call;
  int nth = 0;
  std::string error;
  std::string text;  // the site's call as the fault-free trace showed it
};

std::string all_calls() {
  std::string calls;
  for (const auto& [call, errors] : plausible_errors()) calls += (calls.empty() ? "" : ",") + call;
  return calls;
}

// strace's arguments that run `program` with the injection, or tracing every call of interest
// when there is none; its trace goes to `trace`.
std::vector<std::string> traced(const std::string& program, const std::optional<Injection>& fault,
                                const fs::path& trace, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-f", "-qq", "-e", "signal=none", "-o", trace.string()};
  if (fault) {
    // The claims (a rename keeping the request's name) are traced too: they tell what was
    // taken when the workspace itself fails.
    const std::string calls = fault->call == "renameat" ? fault->call : fault->call + ",renameat";
    argv.insert(argv.end(), {"-e", "trace=" + calls, "-e",
                             "inject=" + fault->call + ":error=" + fault->error +
                                 ":when=" + std::to_string(fault->nth)});
  } else {
    argv.insert(argv.end(), {"-e", "trace=" + all_calls()});
  }
  argv.push_back("--");
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The traced program's own process: the child of strace that runs `program` (strace starts
// short-lived children of its own first, to learn what the kernel offers).
pid_t traced_child(pid_t strace, const fs::path& program) {
  const std::string children_file =
      "/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children";
  for (int tries = 0; tries < 2500; ++tries) {
    std::ifstream children(children_file);
    for (pid_t child = 0; children >> child;) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program) {
        return child;
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return -1;
}

// SIGTERM to that one process; nothing when it is not known (it ended before it was found).
// Never a pid of 0 or below, which would signal a whole group or every process there is.
void end_process(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGTERM);
}

// True once the process has ended (gone, or a zombie not yet reaped).
bool has_ended(pid_t pid) {
  if (pid <= 0) return true;
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;  // it went away while its status was being read (ESRCH)
  }
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

std::size_t entries_in(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  if (error) std::cerr << folder << ": " << error.message() << std::endl;
  return count;
}

// What the process holds open between calls that it should not: anything in the home (the
// mailbox's folders and files) but the one descriptor of the mailbox's root its outbox watch
// keeps (the watch is set, and set again, by name in that folder), or a second folder watch.
std::vector<std::string> descriptors_left(pid_t pid, const fs::path& home) {
  std::vector<std::string> left;
  int watches = 0;
  int roots = 0;
  const std::string root = crash::mailbox_root(home).string();
  std::error_code error;
  const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(it->path(), unreadable).string();
    if (target == root && ++roots == 1) continue;
    if (target.starts_with(home.string())) left.push_back("a descriptor of " + target);
    if (target == "anon_inode:inotify" && ++watches > 1) left.push_back("a second folder watch");
  }
  return left;
}

// Everything under the home that is not the mailbox's: it must come out as it went in.
crash::Tree outside_mailbox(const fs::path& home) {
  crash::Tree tree = crash::snapshot(home);
  const fs::path root = crash::mailbox_root(home).lexically_relative(home);
  std::erase_if(tree, [&root](const auto& entry) {
    const fs::path& path = entry.first;
    return path == root || path.string().starts_with(root.string() + "/") ||
           root.string().starts_with(path.string() + "/");
  });
  return tree;
}

bool same_tree(const crash::Tree& a, const crash::Tree& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.folder == y.second.folder &&
           x.second.bytes == y.second.bytes;
  });
}

void place_neighbours(const fs::path& home) {
  ASSERT_TRUE(write_file(home / "Documents" / "notes.txt", "the user's own"));
  ASSERT_TRUE(write_file(home / "Library" / "Application Support" / "Other" / "keep.json", "{}"));
}

// What one run came to: a label for the tables, and every rule it broke.
struct Outcome {
  std::string label;
  std::vector<std::string> problems;
  bool injected = false;  // strace says the call was failed
  std::string trace;      // the fault-free run's trace
};

std::string text_of_reply(const std::string& line) {
  const json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.contains("result")) return "(no result) " + line;
  const json& content = reply["result"]["content"];
  if (!content.is_array() || content.empty()) return "(no content) " + line;
  return content[0].value("text", std::string());
}

bool says(const std::string& text, const char* sentence) {
  return text.find(sentence) != std::string::npos;
}

// The errors after which a sentence that names a cause may be told.
bool is_disk_full(const std::string& error) {
  return error == "ENOSPC" || error == "EDQUOT";
}
bool is_permission(const std::string& error) {
  return error == "EACCES" || error == "EPERM";
}
// A sandbox is what the system says with EPERM where the user's own permissions say EACCES.
bool is_sandbox(const std::string& error) {
  return error == "EPERM";
}
// The mailbox's volume is asked whether it can lock by a shared lock taken and let go at once;
// a volume without locks (NFS without its lock service) fails that with ENOLCK.
bool is_lock_lacking(const Injection& fault) {
  return fault.text.starts_with("flock(") && fault.text.find("LOCK_SH") != std::string::npos &&
         (fault.error == "ENOLCK" || fault.error == "EOPNOTSUPP" || fault.error == "EINVAL" ||
          fault.error == "ENOSYS");
}

// The lines in the stand-in's verbose report of the requests it answered.
std::vector<std::string> served_lines(const std::string& errors) {
  std::vector<std::string> lines;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("list_matters ") && line.find(" -> ") != std::string::npos) {
      lines.push_back(line.substr(line.find(" -> ") + 4));
    }
  }
  return lines;
}

// True when the trace holds a rename of `name` that kept its name and succeeded: a claim, out
// of the inbox into the taken folder (a staged file's commit changes its name).
bool was_claimed(const std::string& trace, const std::string& name) {
  const std::string moved = "\"" + name + "\", ";
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find("renameat(") == std::string::npos || line.ends_with("INJECTED)")) continue;
    const std::size_t first = line.find(moved);
    if (first != std::string::npos && line.find(moved, first + 1) != std::string::npos &&
        line.find(" = 0") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool was_injected(const fs::path& trace) {
  return read_file(trace).find("(INJECTED)") != std::string::npos;
}

// One exchange: the bridge leaves a call while the injector holds the workspace open; then the
// stand-in starts, announces itself, claims and answers; the bridge replies and ends with its
// input. One of the two programs may be traced, with a fault or without (to count the sites).
// Every run's end: the next clean-up clears every leftover, nothing outside the mailbox was
// touched, and what strace says of the fault (or the fault-free run's trace) is kept.
Outcome cleaned_up(Outcome outcome, const fs::path& home, const crash::Tree& outside,
                   const std::optional<Injection>& fault, const fs::path& trace) {
  const fs::path root = crash::mailbox_root(home);
  try {
    agents::discard_stale_answers(std::chrono::seconds(0));
  } catch (const std::exception& refused) {
    outcome.problems.push_back(std::string("the clean-up threw: ") + refused.what());
  }
  for (const char* folder : {"inbox", "outbox", "taken"}) {
    if (const std::vector<std::string> left = entries_of(root / folder); !left.empty()) {
      outcome.problems.push_back(std::string(folder) + " holds " + left.front() +
                                 " after the clean-up");
    }
  }
  if (!same_tree(outside_mailbox(home), outside)) {
    outcome.problems.push_back("a file outside the mailbox changed");
  }
  if (fault) outcome.injected = was_injected(trace);
  if (!fault) outcome.trace = read_file(trace);
  return outcome;
}

Outcome run_exchange(Side side, const std::optional<Injection>& fault, bool patient) {
  Outcome outcome;
  TempDir home;
  place_neighbours(home.path());
  ScopedEnv env("HOME", home.path().string());
  agents::say_workspace_open();
  const crash::Tree outside = outside_mailbox(home.path());
  const fs::path root = crash::mailbox_root(home.path());
  const TempDir traces;
  const fs::path trace = traces.path() / "trace.txt";
  const auto add = [&outcome](std::string problem) {
    outcome.problems.push_back(std::move(problem));
  };

  const Environment bridge_environment = {{"HOME", home.path().string()},
                                          {"LANTERNFOLD_KEY", kKey}};
  const bool bridge_traced = side == Side::bridge;
  ChildProcess bridge =
      bridge_traced ? ChildProcess(kStrace, traced(LANTERNFOLD_BRIDGE_BINARY, fault, trace, {}),
                                   bridge_environment)
                    : ChildProcess(LANTERNFOLD_BRIDGE_BINARY, {}, bridge_environment);
  const pid_t bridge_pid =
      bridge_traced ? traced_child(bridge.pid(), LANTERNFOLD_BRIDGE_BINARY) : bridge.pid();
  bridge.send(kCall);

  // The request lands in the inbox, or the bridge refuses at once.
  std::optional<std::string> reply;
  std::string request_id;
  const auto until = std::chrono::steady_clock::now() + milliseconds(20'000);
  while (!reply && request_id.empty() && std::chrono::steady_clock::now() < until) {
    if (std::vector<std::string> ids = agents::waiting_request_ids(); !ids.empty()) {
      request_id = ids.front();
    } else {
      reply = bridge.read_line(milliseconds(2));
      if (!reply && has_ended(bridge_pid)) break;
    }
  }
  if (!reply && request_id.empty()) {
    // The bridge ended on its own before it asked anything: only a failed read of its input
    // may end it so (as the end of input does), and then with 0.
    const ChildEnding ended = bridge.finish(milliseconds(10'000));
    outcome.label = "input failed";
    if (ended.status != 0) add("the bridge ended with " + std::to_string(ended.status));
    if (!fault || fault->call != "read") add("the bridge ended before it asked anything");
    if (fault) outcome.injected = was_injected(trace);
    return outcome;
  }

  std::optional<ChildProcess> standin;
  pid_t standin_pid = -1;
  if (!reply) {
    const Environment standin_environment = {{"LANTERNFOLD_KEY", kKey}};
    const std::vector<std::string> args = {"--home", home.path().string(), "--verbose"};
    if (side == Side::standin) {
      standin.emplace(kStrace, traced(LANTERNFOLD_STANDIN_BINARY, fault, trace, args),
                      standin_environment);
      standin_pid = traced_child(standin->pid(), LANTERNFOLD_STANDIN_BINARY);
    } else {
      standin.emplace(LANTERNFOLD_STANDIN_BINARY, args, standin_environment);
      standin_pid = standin->pid();
    }
    // The bridge waits 20 seconds at most for an answer, and a second for its withdrawal.
    reply = bridge.read_line(milliseconds(4'000));
    // Patient: the bridge's own sentence after its 20 seconds is waited for, while a workspace
    // that may still answer runs. One that ended before it took the request never will, and
    // the bridge is ended as below instead.
    const auto patience = std::chrono::steady_clock::now() + milliseconds(41'000);
    while (patient && !reply && std::chrono::steady_clock::now() < patience) {
      const bool gave_up = side == Side::standin && has_ended(standin_pid) &&
                           !was_claimed(read_file(trace), agents::record_file_name(request_id));
      if (gave_up) break;
      reply = bridge.read_line(milliseconds(500));
    }
  }

  if (reply) {
    // A bridge whose next read of its input failed has ended by itself, as at its end.
    if (!has_ended(bridge_pid)) {
      for (const std::string& left : descriptors_left(bridge_pid, home.path())) {
        add("the bridge holds " + left + " after its reply");
      }
      if (const std::size_t threads = entries_in("/proc/" + std::to_string(bridge_pid) + "/task");
          threads > 1) {
        add("the bridge runs " + std::to_string(threads) + " threads after its reply (pid " +
            std::to_string(bridge_pid) + " of " + std::to_string(bridge.pid()) + ")");
      }
    }
    const ChildEnding ended = bridge.finish(milliseconds(10'000));
    if (ended.status != 0) {
      add("the bridge ended with " + std::to_string(ended.status) + " at the end of its input");
    }
    if (!ended.out.empty()) add("the bridge wrote more than one reply: " + ended.out);
  } else if (!patient || (side == Side::standin && has_ended(standin_pid))) {
    // The workspace side failed and left the bridge to its 20 seconds: it is ended as a client
    // ends it, and must withdraw what is unclaimed.
    end_process(bridge_pid);
    const ChildEnding ended = bridge.finish(milliseconds(10'000));
    if (ended.status != 128 + SIGTERM) {
      add("the bridge, ended mid-call, exited with " + std::to_string(ended.status));
    }
    outcome.label = "ended mid-call";
  } else if (fault && fault->text.starts_with("write(1,")) {
    // The reply's own write failed: the client's end is broken, and nothing else is lost.
    outcome.label = "reply not written";
    const ChildEnding ended = bridge.finish(milliseconds(10'000));
    if (ended.status != 0) add("the bridge ended with " + std::to_string(ended.status));
  } else {
    add("no reply within the call's bounds");
    bridge.finish(milliseconds(1'000));
  }

  std::vector<std::string> served;
  std::string standin_errors;
  if (standin) {
    if (standin_pid > 0) {
      end_process(standin_pid);
    } else {
      standin->signal(SIGTERM);
    }
    const ChildEnding ended = standin->finish(milliseconds(10'000));
    standin_errors = ended.err;
    served = served_lines(ended.err);
    const bool said_why = ended.err.find("lanternfold-workspace-standin: ") != std::string::npos;
    // The stand-in is linked dynamically: a fault in the loader stops it before any code of ours.
    const bool not_loaded =
        ended.status == 127 &&
        ended.err.find("error while loading shared libraries") != std::string::npos;
    if (ended.status != 0 && !(ended.status == 1 && said_why) && !not_loaded) {
      add("the stand-in ended with " + std::to_string(ended.status) + ": " + ended.err);
    }
  }
  if (served.size() > 1) add("the stand-in served the request " + std::to_string(served.size()));

  const bool in_inbox = !request_id.empty() && fs::exists(root / "inbox" / (request_id + ".json"));
  const bool claimed =
      !served.empty() || (side == Side::standin && !request_id.empty() &&
                          was_claimed(read_file(trace), agents::record_file_name(request_id)));
  const std::string error = fault ? fault->error : "";
  if (reply) {
    const std::string text = text_of_reply(*reply);
    if (!served.empty() && text.substr(0, text.find('\n')) == served.front()) {
      outcome.label = "answered";
    } else if (says(text, kNotOpen)) {
      outcome.label = "not open";
      add("told \"not open\" while the workspace was open");
    } else if (says(text, kHomeUnusable)) {
      outcome.label = "home";
      add("told the home folder is missing while HOME is set");
    } else if (says(text, kFolderRefused)) {
      outcome.label = "folder refused";
      if (!is_permission(error)) add("told a folder is refused after " + error);
    } else if (says(text, kSandboxed)) {
      outcome.label = "sandboxed";
      if (!is_sandbox(error)) add("told a sandbox keeps the bridge out after " + error);
    } else if (says(text, kCannotLock)) {
      outcome.label = "volume cannot lock";
      if (!fault || !is_lock_lacking(*fault)) {
        add("told the volume cannot lock files after " + error);
      }
    } else if (says(text, kDiskFull)) {
      outcome.label = "disk full";
      if (!is_disk_full(error)) add("told the disk is full after " + error);
    } else if (says(text, kNothingAsked)) {
      outcome.label = "nothing asked";
      if (claimed) add("told nothing was asked of a request the workspace took");
    } else if (says(text, kTakenNotAnswered)) {
      outcome.label = "taken, not answered";
      if (in_inbox) add("told the request was taken while it waits in the inbox");
    } else if (says(text, kNotReached)) {
      outcome.label = "ask again";
      if (is_disk_full(error)) add("told \"ask again\" for a full disk");
    } else {
      outcome.label = "other";
      add("an answer the workspace did not give: " + text);
    }
    const bool told_nothing_asked =
        outcome.label != "answered" && outcome.label != "taken, not answered";
    if (told_nothing_asked && (claimed || in_inbox)) {
      add("told nothing was asked, but the request was " +
          std::string(claimed ? "claimed" : "left in the inbox"));
    }
    if (error == "EINTR" && outcome.label != "answered") {
      add("an interrupted call changed the outcome to: " + text);
    }
  } else if (in_inbox) {
    add("the bridge, ended mid-call, left its request unclaimed in the inbox");
  }

  return cleaned_up(std::move(outcome), home.path(), outside, fault, trace);
}

// The library's side: the fault driver plays the workspace, step by step, while this process
// leaves the request and collects the answer as a bridge would.
Outcome run_library(const std::optional<Injection>& fault) {
  Outcome outcome;
  TempDir home;
  place_neighbours(home.path());
  ScopedEnv env("HOME", home.path().string());
  // The folders a bridge would have made, so that the request can be left beforehand.
  agents::AiAppRequest request;
  request.id = agents::new_request_id();
  request.key = kKey;
  request.tool = "list_matters";
  request.sent_at = agents::timestamp_of(now_seconds());
  agents::leave_request(*agents::open_mailbox(agents::MailboxUse::make), request);
  const crash::Tree outside = outside_mailbox(home.path());
  const fs::path root = crash::mailbox_root(home.path());
  const TempDir traces;
  const fs::path trace = traces.path() / "trace.txt";
  const auto add = [&outcome](std::string problem) {
    outcome.problems.push_back(std::move(problem));
  };

  ChildProcess driver(kStrace,
                      traced(LANTERNFOLD_FAULT_DRIVER, fault, trace, {home.path().string()}), {});
  const std::optional<std::string> opened = driver.read_line(milliseconds(10'000));
  const bool open_record = fs::exists(root / "open.json");
  if (opened == "open: ok" && !open_record) add("said open, but wrote no open record");
  if (opened == "open: threw" && open_record) add("threw, but left an open record");
  driver.send("go\n");
  std::vector<std::string> steps;
  for (;;) {
    std::optional<std::string> line = driver.read_line(milliseconds(10'000));
    if (!line) break;
    steps.push_back(*line);
    if (line->starts_with("ids: 0") || line->starts_with("ids: threw") ||
        line->starts_with("answer ") ||
        (line->starts_with("claim ") && !line->ends_with(": claimed"))) {
      break;
    }
  }
  const std::string claim_line = "claim " + request.id + ": ";
  const auto step = [&steps](const std::string& prefix) -> std::string {
    for (const std::string& s : steps) {
      if (s.starts_with(prefix)) return s.substr(prefix.size());
    }
    return "";
  };
  const std::string claim = step(claim_line);
  const std::string answer = step("answer " + request.id + ": ");
  const bool in_inbox = fs::exists(root / "inbox" / (request.id + ".json"));
  if (claim == "claimed" && in_inbox) add("claimed, but the request is still in the inbox");
  if (claim == "threw" && !in_inbox) add("the claim threw, but the request left the inbox");
  if (claim.empty() && !in_inbox) add("never claimed, but the request left the inbox");
  std::optional<agents::AiAppAnswer> collected;
  if (answer == "ok" || answer == "threw") {
    agents::UnreadableAnswerFile unreadable;
    collected = agents::take_answer(*agents::open_mailbox(agents::MailboxUse::look), request.id,
                                    unreadable);
    if (answer == "ok" && (!collected || collected->text != "done: list_matters")) {
      add("the answer was reported written, but could not be collected whole");
    }
    if (answer == "threw" && collected) add("the answer threw, but was left");
  }
  driver.send("collected\n");
  for (std::optional<std::string> line; (line = driver.read_line(milliseconds(10'000)));) {
    steps.push_back(*line);
  }
  const ChildEnding ended = driver.finish(milliseconds(10'000));
  if (ended.status != 0)
    add("the driver ended with " + std::to_string(ended.status) + ": " + ended.err);
  if (steps.empty() || steps.back() != "closed") add("the driver stopped before its last step");

  std::ostringstream label;
  label << "open " << (opened ? opened->substr(6) : "?") << ", claim "
        << (claim.empty() ? "-" : claim) << ", answer " << (answer.empty() ? "-" : answer);
  outcome.label = label.str();
  return cleaned_up(std::move(outcome), home.path(), outside, fault, trace);
}

Outcome run(Side side, const std::optional<Injection>& fault, bool patient) {
  return side == Side::library ? run_library(fault) : run_exchange(side, fault, patient);
}

// How many calls of each kind the side's program makes in a fault-free exchange.
struct Sites {
  std::map<std::string, std::vector<std::string>> calls;  // by name, each call's text in order
  std::vector<std::string> problems;
};

const Sites& sites_of(Side side) {
  static std::map<Side, Sites> done;
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  if (const auto found = done.find(side); found != done.end()) return found->second;
  const Outcome clean = run(side, std::nullopt, true);
  Sites sites;
  sites.problems = clean.problems;
  const crash::Recording recording = crash::parse_trace(clean.trace, "/nonexistent", {});
  pid_t first = 0;
  for (const crash::Call& call : recording.calls) {
    if (first == 0) first = call.pid;
    // The driver's and the stand-in's own standard streams carry the injector's oracle (the
    // steps and the served record), not the mailbox's work.
    const bool own_stream = call.text.starts_with("read(0") || call.text.starts_with("write(1") ||
                            call.text.starts_with("write(2");
    if (call.pid == first) {
      sites.calls[call.name].push_back(side != Side::bridge && own_stream ? "" : call.text);
    }
  }
  return done.emplace(side, std::move(sites)).first->second;
}

// The sites tried, by their place among all calls of their kind (as strace counts them):
// every one in the full sweep, else the first, second, middle and last. A call with no text is
// the injector's own and no site.
std::vector<int> chosen(const std::vector<std::string>& texts) {
  std::vector<int> sites;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) sites.push_back(static_cast<int>(i) + 1);
  }
  if (full_sweep() || sites.size() <= 4) return sites;
  return {sites[0], sites[1], sites[(sites.size() - 1) / 2], sites.back()};
}

struct Param {
  Side side;
  std::string call;
};

void PrintTo(const Param& param, std::ostream* out) {
  *out << side_name(param.side) << " " << param.call;
}

class FaultInjection : public ::testing::TestWithParam<Param> {};

// Why faults cannot be injected here, or nothing. A sanitizer's runtime makes system calls of
// its own, so the N-th call strace fails would be the runtime's, not the program's.
std::optional<std::string> injection_refused() {
  if (test::kBuiltWithSanitizers) {
    return std::string(
        "not possible under the sanitizers, whose runtime makes system calls of "
        "its own; the plain suite runs it");
  }
  return crash::tracing_refused();
}

TEST_P(FaultInjection, EveryFaultTellsTheTruthAndLosesNothing) {
  if (const std::optional<std::string> refused = injection_refused()) GTEST_SKIP() << *refused;
  const Param& param = GetParam();
  const Sites& sites = sites_of(param.side);
  ASSERT_TRUE(sites.problems.empty()) << "the fault-free exchange: " << sites.problems.front();
  const auto found = sites.calls.find(param.call);
  const std::vector<std::string> texts =
      found == sites.calls.end() ? std::vector<std::string>() : found->second;
  const auto count = std::count_if(texts.begin(), texts.end(),
                                   [](const std::string& text) { return !text.empty(); });
  std::map<std::string, std::map<std::string, int>> table;  // error to outcome to runs
  std::size_t faults = 0;
  std::size_t failures = 0;
  const bool patient = full_sweep();
  const std::vector<int> tried = chosen(texts);
  for (const int nth : tried) {
    for (const std::string& error : errors_at(param.call, texts[nth - 1])) {
      const Injection fault{param.call, nth, error, texts[nth - 1]};
      Outcome outcome = run(param.side, fault, patient);
      ++faults;
      if (!outcome.injected) outcome.label = "not hit";
      ++table[error][outcome.label];
      for (const std::string& problem : outcome.problems) {
        ++failures;
        ADD_FAILURE() << side_name(param.side) << " " << param.call << " #" << nth << " " << error
                      << " (" << outcome.label << "): " << problem << "\n  at " << texts[nth - 1];
      }
    }
  }
  std::ostringstream summary;
  summary << "faults: " << side_name(param.side) << " " << param.call << ": " << count << " sites, "
          << tried.size() << " tried, " << faults << " faults;";
  for (const auto& [error, outcomes] : table) {
    summary << " " << error << " {";
    bool first = true;
    for (const auto& [label, runs] : outcomes) {
      summary << (first ? "" : ", ") << label << " " << runs;
      first = false;
    }
    summary << "}";
  }
  std::cout << summary.str() << (failures ? " FAILED" : "") << std::endl;
}

// The faults the sweep found, each at the one site that showed it, with the outcome it gives
// now. A site is the first (or last) call of its kind whose trace holds `text`.
struct Pinned {
  Side side;
  const char* call;
  const char* text;
  bool last;
  const char* error;
  const char* outcome;
};

const Pinned kPinned[] = {
    // An interrupted open of a folder on the way was a refused folder; it is retried.
    {Side::bridge, "openat", R"(AT_FDCWD, "/")", false, "EINTR", "answered"},
    // A folder that could not be opened for a passing cause sent the user to the doctor.
    {Side::bridge, "openat", R"(AT_FDCWD, "/")", false, "EIO", "ask again"},
    // An open record that could not be read this time said the workspace was not open.
    {Side::bridge, "read", R"({\"at\")", false, "EIO", "ask again"},
    // An answer that could not be read this time was noted as a bad file and not read again
    // before the wait ran out.
    {Side::bridge, "read", R"({\"data\")", false, "EIO", "answered"},
    // An answer the workspace could not write was lost with its claimed request.
    {Side::standin, "write", R"({\"data\")", false, "ENOSPC", "answered"},
    // An interrupted open of the stand-in's sample stopped it at its start.
    {Side::standin, "openat", "sample-workspace.json", false, "EINTR", "answered"},
    // The workspace's closing reports nothing, also when the mailbox cannot be reached now.
    {Side::library, "openat", R"(AT_FDCWD, "/")", true, "EIO", "open ok, claim claimed, answer ok"},
};

TEST(PinnedFaults, EachFaultFoundGivesItsTrueOutcome) {
  if (const std::optional<std::string> refused = injection_refused()) GTEST_SKIP() << *refused;
  for (const Pinned& pinned : kPinned) {
    SCOPED_TRACE(std::string(side_name(pinned.side)) + " " + pinned.call + " " + pinned.text + " " +
                 pinned.error);
    const Sites& sites = sites_of(pinned.side);
    ASSERT_TRUE(sites.problems.empty()) << sites.problems.front();
    const std::vector<std::string>& texts = sites.calls.at(pinned.call);
    int nth = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].empty() && texts[i].find(pinned.text) != std::string::npos) {
        nth = static_cast<int>(i) + 1;
        if (!pinned.last) break;
      }
    }
    ASSERT_GT(nth, 0) << "no such site";
    const Outcome outcome =
        run(pinned.side, Injection{pinned.call, nth, pinned.error, texts[nth - 1]}, false);
    EXPECT_TRUE(outcome.injected);
    EXPECT_EQ(outcome.label, pinned.outcome);
    for (const std::string& problem : outcome.problems) ADD_FAILURE() << problem;
  }
}

std::vector<Param> params() {
  std::vector<Param> all;
  for (const Side side : {Side::bridge, Side::standin, Side::library}) {
    for (const auto& [call, errors] : plausible_errors()) all.push_back(Param{side, call});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultInjection, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(side_name(info.param.side)) + "_" + info.param.call;
                         });

}  // namespace
}  // namespace lanternfold::test::faults
