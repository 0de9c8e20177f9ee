// The test kit: what every test file needs and none should write again.
//
// Usage (namespace lanternfold::test, library lanternfold_test_kit):
//   Folders and files
//     TempDir dir;                         fresh folder under TMPDIR, removed with its contents
//     TempDir dir(under);                  the same under another folder
//     write_file(p, bytes); read_file(p);  whole files, bytes as they are (parents made on write)
//     file_contents(p)                     like read_file, but nothing when it cannot be opened
//     entries_of(folder)                   sorted names in a folder, empty when it is missing
//     mode_of(p); age_file(p, seconds)     permission bits (no link followed); back-dated times
//     golden_text("x.json")                the bytes of tests/golden/x.json, pinned texts
//     golden_lines("x.jsonl")              the same cut into lines, without their line feeds
//   Lines of MCP 2026-07-28
//     per_request_meta(); per_request_meta(info)     a request's _meta, with or without clientInfo
//     cancel_line(id)                      notifications/cancelled naming id
//   Environment and privileges
//     ScopedEnv env("HOME", "/x");         set (or, with std::nullopt, unset) until scope end
//     ScopedUmask mask(027);
//     is_root(); run_as_nobody([] { ...; return 0; })  forked child as nobody, always _exit
//     OrdinaryUser user; user.made()       a real second user (root only), removed after
//     give_to(user, path); start_as(user, program, args, env)   its files; a child run as it
//     place_nobody_can_reach()             where a folder for a nobody test can be made
//     copy_for_others(file, folder)        a 0755 copy of a built program another user may run
//     now_seconds(); ended_process_id()    wall clock in seconds; a pid that is surely free
//   A temporary HOME with a mailbox
//     TemporaryHome home;                  HOME set to a fresh folder; home.mailbox(), inbox()...
//     class X : public HomeTest {};        the same as a fixture, as member home_
//     home.write_open_record(at, pid)      the workspace's open record, any members wanted
//     AnsweringWorkspace workspace(fn);    a thread that claims every request, answers fn(request)
//   The real binaries as child processes
//     ChildProcess bridge = start_bridge({{"HOME", home.path().string()}});
//     ChildProcess standin = start_standin({"--home", dir}, key); standin_became_ready(standin)
//     bridge.send(bytes);                  queued; a writer thread feeds standard input
//     bridge.read_line(wait)               next output line, or nothing (ended or wait passed)
//     bridge.read_lines(n, wait)
//     bridge.finish()                      ends input, collects the rest, waits; .out .err .status
//   Linux only (tests/support/linux_kit.h): SmallVolume (a tmpfs), peak_resident_kib.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/records.h"
#include "platform/unique_fd.h"

namespace lanternfold::test {

// -- Folders and files -------------------------------------------------------------------------

// A fresh private folder, removed with everything in it (loosened first, so that what a test
// made private or read-only goes too). Aborts when no folder can be made.
class TempDir {
 public:
  TempDir();  // under the system's temporary folder (TMPDIR)
  explicit TempDir(const std::filesystem::path& under);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` as the whole file, making missing parent folders; false when it could not.
bool write_file(const std::filesystem::path& path, const std::string& bytes);

// The whole file's bytes; empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The whole file's bytes; nothing when it cannot be opened.
std::optional<std::string> file_contents(const std::filesystem::path& path);

// The names in `folder`, sorted; empty when it is missing or no folder.
std::vector<std::string> entries_of(const std::filesystem::path& folder);

// The permission bits of `path` itself (a link is not followed); 0 when it is missing.
unsigned mode_of(const std::filesystem::path& path);

// Sets both file times `age` seconds into the past; false when that failed.
bool age_file(const std::filesystem::path& path, std::int64_t age);

// The exact bytes of tests/golden/<name> in the source tree; a failure of the calling test
// (and empty text) when it cannot be read.
std::string golden_text(const std::string& name);

// The lines of golden_text(name) without their line feeds; a last line feed ends no extra line.
std::vector<std::string> golden_lines(const std::string& name);

// -- Lines of MCP 2026-07-28 --------------------------------------------------------------------

// The _meta every request of MCP 2026-07-28 carries: the revision and empty client
// capabilities, and `client_info` as the request's clientInfo unless it is discarded (the
// default), so that a test can give it any type.
nlohmann::json per_request_meta(
    const nlohmann::json& client_info = nlohmann::json(nlohmann::json::value_t::discarded));

// A notifications/cancelled line naming `id`, with its line feed.
std::string cancel_line(const nlohmann::json& id);

// -- Environment and privileges ----------------------------------------------------------------

// Sets (or, with nothing, unsets) one environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the file-creation mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  mode_t old_;
};

// Makes `folder` the current folder for the life of the object.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder);
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;
  ~ScopedCurrentFolder();

 private:
  std::filesystem::path old_;
};

bool is_root();

// True in a build with AddressSanitizer or the like, whose shadow memory no small address-space
// limit can hold.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kBuiltWithSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
inline constexpr bool kBuiltWithSanitizers = true;
#else
inline constexpr bool kBuiltWithSanitizers = false;
#endif
#else
inline constexpr bool kBuiltWithSanitizers = false;
#endif

// Exit codes of run_as_nobody's child that are not the body's own.
constexpr int kCouldNotBecomeNobody = 125;
constexpr int kBodyThrew = 124;

// Runs `body` in a forked child that has dropped to the user nobody (uid and gid 65534, no
// supplementary groups) and gives the child's exit status: the body's return value,
// kCouldNotBecomeNobody, kBodyThrew, or -1 when the child did not exit normally. The child
// always ends with _exit, so it never runs on into the test framework. Only useful as root.
int run_as_nobody(const std::function<int()>& body);

// A real ordinary user of this computer for the life of the object, made with useradd and
// removed with userdel (root only): a group of its own, no home folder, no login shell.
// Unless made(), problem() says why, for a skip.
class OrdinaryUser {
 public:
  OrdinaryUser();
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;
  ~OrdinaryUser();

  bool made() const { return made_; }
  const std::string& problem() const { return problem_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  bool made_ = false;
  std::string problem_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Gives `path` and everything below it (links not followed) to `user`; false when that failed.
bool give_to(const OrdinaryUser& user, const std::filesystem::path& path);

// A folder in which a fresh folder can be made that the user nobody can reach (every folder
// above it lets others pass): the temporary folder when that is so, else /tmp or /var/tmp;
// nothing when none is (for instance TMPDIR under /root and no usable /tmp).
std::optional<std::filesystem::path> place_nobody_can_reach();

// A copy of `file` in `folder` that every user may read and run (0755), for a test that runs a
// built program as another user while the build lies where only its owner may pass (/root).
std::filesystem::path copy_for_others(const std::filesystem::path& file,
                                      const std::filesystem::path& folder);

// Seconds since the epoch, as the mailbox's records count them.
std::int64_t now_seconds();

// The id of a child process that has ended and been reaped.
pid_t ended_process_id();

// -- A temporary HOME with a mailbox -----------------------------------------------------------

// HOME set to a fresh folder for the life of the object (restored after), and the mailbox's
// places within it.
class TemporaryHome {
 public:
  TemporaryHome();
  explicit TemporaryHome(const std::filesystem::path& under);

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path mailbox() const;  // where agents::ai_apps_directory() points
  std::filesystem::path inbox() const { return mailbox() / "inbox"; }
  std::filesystem::path outbox() const { return mailbox() / "outbox"; }
  std::filesystem::path taken() const { return mailbox() / "taken"; }
  std::filesystem::path open_record() const { return mailbox() / "open.json"; }

  // Writes the open record with exactly these members, as compact JSON text.
  void write_open_record(const nlohmann::json& at, const nlohmann::json& pid) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A fixture whose every test runs with its own temporary HOME.
class HomeTest : public ::testing::Test {
 protected:
  TemporaryHome home_;
};

// Plays the workspace application on the mailbox of the current HOME until destroyed: a
// thread that claims every waiting request and leaves `answer(request)` for it.
class AnsweringWorkspace {
 public:
  using Answer = std::function<agents::AiAppAnswer(const agents::AiAppRequest&)>;
  explicit AnsweringWorkspace(Answer answer);
  AnsweringWorkspace(const AnsweringWorkspace&) = delete;
  AnsweringWorkspace& operator=(const AnsweringWorkspace&) = delete;
  ~AnsweringWorkspace();

 private:
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stop_ = false;
  std::thread thread_;
};

// -- The real binaries as child processes ------------------------------------------------------

// The exact environment a child gets: name to value.
using Environment = std::map<std::string, std::string>;

// Generous: only there so that a hung child fails its test instead of stalling the suite.
constexpr std::chrono::milliseconds kGenerousWait{60'000};

// How a child ended, with what it wrote that was not read yet.
struct ChildEnding {
  std::string out;  // standard output not taken by read_line, the last line unended if so
  std::string err;  // all of standard error
  int status = -1;  // the exit code, 128 + the signal's number when one ended it, -1 unknown
  bool exited_cleanly() const { return status == 0; }
};

// One child process with its standard input, output and error on pipes. It starts with
// exactly the given environment (plus this process's sanitizer *_OPTIONS, so that a
// sanitizer build checks children alike), every signal at its default disposition and none
// blocked, and no other descriptor of this process. Throws std::runtime_error when it cannot
// start. Reading happens in the calling thread and drains standard error as it goes; writing
// happens in a writer thread, so that no pipe can fill up and stall either side.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const Environment& environment);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the child if it still runs, and reaps it

  pid_t pid() const { return pid_; }

  // Queues `bytes` for standard input and returns at once; a child that stopped reading
  // only loses them (this process never gets SIGPIPE).
  void send(std::string bytes);

  // Closes standard input once everything queued is written.
  void close_input();

  // Closes this end of standard output, as a client that stops reading does.
  void stop_reading_output();

  // The next line of standard output without its line feed; nothing when the output ended
  // or `wait` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = kGenerousWait);

  // The next `count` lines, or fewer when the output ends or a line takes longer than `wait`.
  std::vector<std::string> read_lines(std::size_t count,
                                      std::chrono::milliseconds wait = kGenerousWait);

  // Sends `signal` to the child; false when it could not be sent.
  bool signal(int signal) const;

  // Closes standard input, collects both outputs until they end and waits for the exit. A
  // child still running after `wait` is killed (and its status says so).
  ChildEnding finish(std::chrono::milliseconds wait = kGenerousWait);

  // Standard error collected so far.
  const std::string& standard_error() const { return err_text_; }

 private:
  bool drain(std::chrono::steady_clock::time_point until);
  void write_queued();
  // Waits for the exit, killing the child if it still runs at `kill_after`.
  void reap(std::chrono::steady_clock::time_point kill_after);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  platform::UniqueFd out_;
  platform::UniqueFd err_;
  std::string out_text_;
  std::string err_text_;

  std::mutex mutex_;  // guards what follows, shared with the writer thread
  std::condition_variable wake_writer_;
  platform::UniqueFd in_;
  std::deque<std::string> queued_;
  bool close_after_queue_ = false;
  bool stop_writer_ = false;
  std::thread writer_;
};

// The bridge with exactly `environment`.
ChildProcess start_bridge(const Environment& environment);

// The workspace stand-in with `args` and, unless empty, LANTERNFOLD_KEY set to `key`.
ChildProcess start_standin(const std::vector<std::string>& args, const std::string& key);

// `program` with `args` and exactly `environment`, run as `user` (its uid and gid, no other
// groups) through setpriv; for root tests.
ChildProcess start_as(const OrdinaryUser& user, const std::string& program,
                      const std::vector<std::string>& args, const Environment& environment);

// Reads the stand-in's output until it says it is ready; false when it ended first.
bool standin_became_ready(ChildProcess& standin, std::chrono::milliseconds wait = kGenerousWait);

}  // namespace lanternfold::test

// Records print as their JSON text in test failures.
namespace lanternfold::agents {
void PrintTo(const AiAppCaller& caller, std::ostream* out);
void PrintTo(const AiAppRequest& request, std::ostream* out);
void PrintTo(const AiAppAnswer& answer, std::ostream* out);
}  // namespace lanternfold::agents
