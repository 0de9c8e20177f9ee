/*
 * Checks how the bridge works out which program launched it. The first test turns single signature
 * readings into callers. The walk tests arrange a chain of ancestors in FakeSystem, hand its
 * ProcessTable to identify_caller and compare the caller it settles on, also while parent links
 * change under it. The last test forks real processes to see what an orphaned bridge reports. The
 * walk starts from the parent of kBridge, and an empty AiAppCaller means that no caller could be
 * established.
 */
#include "agents/session/caller_identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing.h"

namespace lanternfold::agents {
namespace {

using platform::CodeSignatureReading;
using platform::SigningInformation;

constexpr const char* kPath = "/Applications/Desk.app/Contents/MacOS/Desk";

struct SignatureCase {
  const char* name;
  CodeSignatureReading reading;
  AiAppCaller expected;
};

// Both flags are set here, yet the caller built from the reading can still come out unverified: a
// summary of nullopt stands for a signature without certificates, and the table below expects
// is_signer_verified to be false for it.
CodeSignatureReading verified(std::string team_id, std::string signing_id,
                              std::optional<std::string> summary) {
  CodeSignatureReading reading;
  reading.has_code = true;
  reading.satisfies_requirement = true;
  reading.information =
      SigningInformation{std::move(team_id), std::move(signing_id), std::move(summary)};
  return reading;
}

// The signing information stays complete, so the failed requirement alone must make the caller
// drop signer, team and signing id.
CodeSignatureReading unsatisfied() {
  CodeSignatureReading reading = verified("TEAM123456", "com.example.desk", "Signer");
  reading.satisfies_requirement = false;
  return reading;
}

// A signature that names Apple's signer but does not chain to Apple.
CodeSignatureReading unsatisfied_apple() {
  CodeSignatureReading reading = verified("", "com.apple.zsh", "Software Signing");
  reading.satisfies_requirement = false;
  return reading;
}

CodeSignatureReading no_code() {
  return CodeSignatureReading{};
}

// Both flags hold but information is never assigned, so a caller with only its path can be put
// down to that gap alone.
CodeSignatureReading no_information() {
  CodeSignatureReading reading;
  reading.has_code = true;
  reading.satisfies_requirement = true;
  return reading;
}

AiAppCaller only_path() {
  AiAppCaller caller;
  caller.path = kPath;
  return caller;
}

TEST(CallerFromSignature, DecidesFromTheReading) {
  // A verified signer takes a satisfied requirement, a certificate summary and a team. With an
  // empty team, the summary "Software Signing" supplies the team "apple", compared with its exact
  // case: "software signing" leaves the team empty and the caller unverified. Signer and ids are
  // still reported for an unverified caller as long as the requirement holds; otherwise only the
  // path remains.
  const std::vector<SignatureCase> cases = {
      {"team and certificate",
       verified("TEAM123456", "com.example.desk", "Developer ID Application: Example (TEAM123456)"),
       {kPath, "Developer ID Application: Example (TEAM123456)", "TEAM123456", "com.example.desk",
        true}},
      {"Apple's own signing has no team",
       verified("", "com.apple.Terminal", "Software Signing"),
       {kPath, "Software Signing", "apple", "com.apple.Terminal", true}},
      {"only exactly that signer counts as Apple",
       verified("", "com.example.x", "software signing"),
       {kPath, "software signing", "", "com.example.x", false}},
      {"no certificates",
       verified("TEAM123456", "com.example.desk", std::nullopt),
       {kPath, "", "TEAM123456", "com.example.desk", false}},
      {"a certificate but no team",
       verified("", "com.example.desk", "Some Signer"),
       {kPath, "Some Signer", "", "com.example.desk", false}},
      {"requirement not satisfied", unsatisfied(), only_path()},
      {"no code object", no_code(), only_path()},
      {"no signing information", no_information(), only_path()},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AiAppCaller caller = caller_from_signature(kPath, c.reading);
    EXPECT_EQ(caller.path, c.expected.path);
    EXPECT_EQ(caller.signer, c.expected.signer);
    EXPECT_EQ(caller.team_id, c.expected.team_id);
    EXPECT_EQ(caller.signing_id, c.expected.signing_id);
    EXPECT_EQ(caller.is_signer_verified, c.expected.is_signer_verified);
  }
}

// ---- The walk up to the caller, through a fake process table ----

constexpr std::int64_t kBridge = 500;

// One process above the bridge, as the fake table knows it.
struct Process {
  // Nothing when the path cannot be read.
  std::optional<std::string> path;
  CodeSignatureReading reading;
};

// A process table that the test arranges, and changes while the walk reads it.
class FakeSystem {
 public:
  struct Entry {
    // Nothing makes parent_of answer as it does for an unknown pid, while the process itself can
    // still be read. The bridge's own entry is used just for this link.
    std::optional<std::int64_t> parent;
    Process process;
  };

  // The bridge's ancestors from its parent up (pids 401, 402, ...); the last one's parent is
  // `top_parent`.
  static FakeSystem chain(const std::vector<Process>& ancestors, std::int64_t top_parent = 1) {
    FakeSystem system;
    std::int64_t child = kBridge;
    std::int64_t pid = 401;
    // Each link is stored on the child's entry. For {zsh, desk} the loop writes 500 -> 401 and 401
    // -> 402, and the line after it writes 402 -> 1. With no ancestors the bridge itself gets
    // top_parent.
    for (const Process& process : ancestors) {
      system.entries[child].parent = pid;
      system.entries[pid].process = process;
      child = pid++;
    }
    system.entries[child].parent = top_parent;
    return system;
  }

  // The functions hold a pointer to this object and look entries up at each call, so the
  // FakeSystem must outlive the table and stay where it is. That is also how a walk under way sees
  // changes made to entries.
  ProcessTable table() {
    ProcessTable table;
    table.parent_of = [this](std::int64_t pid) -> std::optional<std::int64_t> {
      const auto found = entries.find(pid);
      if (found == entries.end()) return std::nullopt;
      return found->second.parent;
    };
    table.executable_path_of = [this](std::int64_t pid) -> std::optional<std::string> {
      const auto found = entries.find(pid);
      if (found == entries.end()) return std::nullopt;
      return found->second.process.path;
    };
    table.signature_of = [this](std::int64_t pid) {
      const auto found = entries.find(pid);
      CodeSignatureReading reading;
      if (found != entries.end()) reading = found->second.process.reading;
      // The reading is copied before the hook runs, so the walk receives the old signature while
      // the links have already changed, as when a process quits just after it was read. The hook
      // may also erase the entry, so found must not be used after it.
      if (after_reading) after_reading(pid, *this);
      return reading;
    };
    return table;
  }

  std::map<std::int64_t, Entry> entries;
  // Runs just after each signature reading: where a test lets the system change.
  std::function<void(std::int64_t pid, FakeSystem&)> after_reading;
};

const std::string kDeskPath = "/Applications/Desk.app/Contents/MacOS/Desk";
const std::string kAppleAppPath = "/System/Applications/Muse.app/Contents/MacOS/Muse";

CodeSignatureReading apple_signed(std::string signing_id) {
  return verified("", std::move(signing_id), "Software Signing");
}

Process desk() {
  return {kDeskPath, verified("TEAM123456", "com.example.desk", "Developer ID: Example")};
}
Process apple_app() {
  return {kAppleAppPath, apple_signed("com.apple.Muse")};
}
// Carries the same signer as apple_app, so only the path and the signing id can tell a tool from
// an application.
Process apple_tool(std::string path) {
  return {std::move(path), apple_signed("com.apple.tool")};
}
// Without a signature, the path alone decides whether the walk passes over this program, and a
// caller found this way has only its path.
Process unsigned_program(std::string path) {
  return {std::move(path), no_code()};
}

AiAppCaller desk_caller() {
  return {kDeskPath, "Developer ID: Example", "TEAM123456", "com.example.desk", true};
}
AiAppCaller apple_app_caller() {
  return {kAppleAppPath, "Software Signing", "apple", "com.apple.Muse", true};
}
AiAppCaller path_only(std::string path) {
  AiAppCaller caller;
  caller.path = std::move(path);
  return caller;
}

// Compares field by field, so that a failure names the field that differs.
void expect_caller(const AiAppCaller& caller, const AiAppCaller& expected) {
  EXPECT_EQ(caller.path, expected.path);
  EXPECT_EQ(caller.signer, expected.signer);
  EXPECT_EQ(caller.team_id, expected.team_id);
  EXPECT_EQ(caller.signing_id, expected.signing_id);
  EXPECT_EQ(caller.is_signer_verified, expected.is_signer_verified);
}

// The shells sit nearest the bridge and top comes last: shells_then(7, desk()) puts shells at pids
// 401 to 407 and the app at 408.
std::vector<Process> shells_then(std::size_t shells, const Process& top) {
  std::vector<Process> chain(shells, apple_tool("/bin/zsh"));
  chain.push_back(top);
  return chain;
}

struct WalkCase {
  const char* name;
  std::vector<Process> ancestors;  // from the bridge's parent up
  AiAppCaller expected;
};

TEST(IdentifyCallerWalk, PassesOverCommandLineIntermediaries) {
  // The depth rows fix the limit at eight ancestors: after 7 shells the app is the eighth and is
  // found, after 8 it is the ninth and the caller stays empty. A chain made only of intermediaries
  // also gives an empty caller, not the topmost shell. The git row shows that lying somewhere
  // inside an .app folder does not make a platform-signed tool the caller.
  const std::vector<WalkCase> cases = {
      {"app -> bridge", {desk()}, desk_caller()},
      {"app -> zsh -> bridge", {apple_tool("/bin/zsh"), desk()}, desk_caller()},
      {"app -> timeout -> bash -> bridge",
       {unsigned_program("/usr/bin/bash"), unsigned_program("/usr/bin/timeout"),
        unsigned_program("/opt/desk/desk")},
       path_only("/opt/desk/desk")},
      {"Apple app bundle -> bridge", {apple_app()}, apple_app_caller()},
      {"Apple app bundle -> sh -> bridge",
       {apple_tool("/bin/sh"), apple_app()},
       apple_app_caller()},
      {"orphaned sh -> bridge", {apple_tool("/bin/sh")}, AiAppCaller{}},
      {"orphaned Linux sh -> bridge", {unsigned_program("/usr/bin/dash")}, AiAppCaller{}},
      {"7 shells deep is still found", shells_then(7, desk()), desk_caller()},
      {"8 shells deep is past the limit", shells_then(8, desk()), AiAppCaller{}},
      {"an app of the user's own that claims Apple's signer is a caller",
       {{"/Users/u/bin/sh", unsatisfied_apple()}, desk()},
       path_only("/Users/u/bin/sh")},
      {"an Apple tool in an application's own folders is an intermediary",
       {apple_tool("/Applications/Xcode.app/Contents/Developer/usr/bin/git"), desk()},
       desk_caller()},
      {"an unreadable signature leaves the app with only its path",
       {apple_tool("/bin/zsh"), {kDeskPath, no_information()}},
       path_only(kDeskPath)},
      {"a path that is not UTF-8 is made printable",
       {{"/Applications/Caf\xE9.app/Contents/MacOS/Caf\xE9", apple_signed("com.apple.Cafe")}},
       {"/Applications/Caf\xEF\xBF\xBD.app/Contents/MacOS/Caf\xEF\xBF\xBD", "Software Signing",
        "apple", "com.apple.Cafe", true}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system = FakeSystem::chain(c.ancestors);
    expect_caller(identify_caller(system.table(), kBridge), c.expected);
  }
}

// Without signatures only the system's own folders and launcher names mark an intermediary.
// Where the system reads a process once (path and signature from one instance), the walk takes
// both from that reading and never mixes in a separate reading by pid.
TEST(IdentifyCallerWalk, OneReadingPerProcessGivesBothPathAndSignature) {
  FakeSystem system = FakeSystem::chain({apple_tool("/bin/zsh"), desk()});
  // Parent links still come from the fake table; only the readers of path and signature are
  // replaced. The two separate ones now fail the test if called.
  ProcessTable table = system.table();
  table.executable_path_of = [](std::int64_t) -> std::optional<std::string> {
    ADD_FAILURE() << "the path was read apart from the signature";
    return std::nullopt;
  };
  table.signature_of = [](std::int64_t) {
    ADD_FAILURE() << "the signature was read apart from the path";
    return CodeSignatureReading{};
  };
  table.reading_of = [&system](std::int64_t pid) {
    platform::ProcessReading reading;
    reading.path = system.entries[pid].process.path;
    reading.signature = system.entries[pid].process.reading;
    // Says that path and signature belong to the same process instance, which lets the walk rely
    // on this reading alone.
    reading.one_instance = true;
    return reading;
  };
  expect_caller(identify_caller(table, kBridge), desk_caller());
}

TEST(IdentifyCallerWalk, KnowsTheSystemsShellsAndLaunchersByPath) {
  // The program must lie directly in a system folder and match a known name in full, so
  // /usr/bin/x/sh and /usr/bin/shx are callers. Linux adds " (deleted)" to the path of a running
  // program whose file was replaced, and the name must still be recognised with it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/dash", true},
      {"/bin/sh", true},
      {"/usr/sbin/runuser", true},
      {"/sbin/busybox", true},
      {"/usr/bin/bash (deleted)", true},  // upgraded under a running shell
      {"/usr/local/bin/bash", false},
      {"/home/u/bin/sh", false},
      {"/usr/bin/x/sh", false},
      {"/usr/bin/shx", false},
      {"/usr/bin/python3", false},
      {"/usr/bin/env", false},
      {"sh", false},
      {"", false},
  };
  for (const auto& [path, is_intermediary] : cases) {
    SCOPED_TRACE(path);
    FakeSystem system =
        FakeSystem::chain({unsigned_program(path), unsigned_program("/opt/desk/desk")});
    // The second program shows up only if the first was passed over. For the empty path, an empty
    // result shows that the walk did not go on to /opt/desk/desk.
    EXPECT_EQ(identify_caller(system.table(), kBridge).path,
              is_intermediary ? "/opt/desk/desk" : path);
  }
}

// Each kind of printable replacement keeps the rest of the path byte for byte.
TEST(IdentifyCallerWalk, ReplacesEachIllFormedSequenceOnce) {
  // EF BF BD is U+FFFD. The cut E2 82 begins a valid character and is replaced once as a whole,
  // while in C0 AF, ED A0 80 and F4 90 80 80 no two bytes can begin one, so each byte is replaced.
  // Literals are split before "b" because a hex escape would take that letter as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/caf\xC3\xA9", "/opt/caf\xC3\xA9"},  // well formed
      {"/opt/a\xFF"
       "b",
       "/opt/a\xEF\xBF\xBD"
       "b"},  // stray byte
      {"/opt/a\xE2\x82"
       "b",
       "/opt/a\xEF\xBF\xBD"
       "b"},                                                               // cut sequence
      {"/opt/\xC0\xAF", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"/opt/\xED\xA0\x80", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/opt/\xF4\x90\x80\x80", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/opt/\xF0\x9F\x98\x80", "/opt/\xF0\x9F\x98\x80"},  // four bytes, well formed
      {"/opt/a\xF0\x9F", "/opt/a\xEF\xBF\xBD"},            // cut at the end
  };
  for (const auto& [raw, printable] : cases) {
    SCOPED_TRACE(printable);
    FakeSystem system = FakeSystem::chain({unsigned_program(raw)});
    EXPECT_EQ(identify_caller(system.table(), kBridge).path, printable);
  }
}

// A reading is used only if every parent link that led to it still holds after it.
TEST(IdentifyCallerWalk, AChangeUnderAReadingLeavesTheCallerUnidentified) {
  struct RaceCase {
    const char* name;
    std::int64_t read_pid;  // the change comes right after this process is read
    std::int64_t child;     // whose parent changes
    std::optional<std::int64_t> new_parent;
  };
  // The untouched chain is 500 -> 401 -> 402 -> 1. The third row changes the lowest link while the
  // app two steps up is read, so checking just the newest link after a reading would miss it.
  const std::vector<RaceCase> cases = {
      {"the bridge's parent quits while read", 401, kBridge, 1},
      {"the app quits while read, its shell is adopted", 402, 401, 1},
      {"the shell below quits while the app is read", 402, kBridge, 1},
      {"the shell below vanishes while the app is read", 402, 401, std::nullopt},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system = FakeSystem::chain({apple_tool("/bin/zsh"), desk()});
    // Receives the system as a parameter and changes it in the middle of the walk, once the
    // process named by read_pid has been read.
    system.after_reading = [c](std::int64_t pid, FakeSystem& s) {
      if (pid == c.read_pid) s.entries[c.child].parent = c.new_parent;
    };
    expect_caller(identify_caller(system.table(), kBridge), AiAppCaller{});
  }
  // The same table, left alone, gives the app: the change is what ends the walk.
  FakeSystem steady = FakeSystem::chain({apple_tool("/bin/zsh"), desk()});
  expect_caller(identify_caller(steady.table(), kBridge), desk_caller());
}

// A process table that stops answering half-way gives no caller, never a guess.
TEST(IdentifyCallerWalk, AWalkCutShortHasNoCaller) {
  {
    SCOPED_TRACE("an intermediary whose parent cannot be found");
    FakeSystem system = FakeSystem::chain({apple_tool("/bin/zsh"), desk()});
    // The shell can still be read and recognised; just the way up from it is lost.
    system.entries[401].parent = std::nullopt;
    expect_caller(identify_caller(system.table(), kBridge), AiAppCaller{});
  }
  {
    SCOPED_TRACE("a bridge whose parent cannot be found");
    FakeSystem system;
    expect_caller(identify_caller(system.table(), kBridge), AiAppCaller{});
  }
  {
    SCOPED_TRACE("an ancestor that vanished before it was read");
    FakeSystem system = FakeSystem::chain({apple_tool("/bin/zsh"), desk()});
    // The link 401 -> 402 still stands, but 402 now has no path, no signature and no parent.
    system.entries.erase(402);
    expect_caller(identify_caller(system.table(), kBridge), AiAppCaller{});
  }
}

// A bridge whose launcher quit before it looked is adopted by the first process; it must not
// describe that process as its caller.
TEST(IdentifyCaller, AnOrphanedBridgeHasNoCaller) {
  // The bridge is a grandchild, which this process cannot wait for, and a failed expectation there
  // would not reach this test's result. It therefore reports one byte through the pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    // Taken before the second fork: a bridge asking for its parent only after starting might
    // already see the adopter and could not tell that from its launcher.
    const pid_t original = ::getpid();
    const pid_t bridge = ::fork();
    // _exit leaves out the exit handlers and buffered output copied from the test process. If the
    // second fork failed, the launcher also ends here, and the read below gets no byte.
    if (bridge != 0) ::_exit(0);  // the launcher quits at once
    // Waits for the adoption for up to 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500 && ::getppid() == original; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char verdict = 's';  // adopted by a subreaper, not the first process: nothing to show
    if (::getppid() == 1) {
      // Called without a table, so it looks at the real processes of this machine.
      const AiAppCaller caller = identify_caller();
      const bool empty = caller.path.empty() && caller.signer.empty() && caller.team_id.empty() &&
                         caller.signing_id.empty() && !caller.is_signer_verified;
      verdict = empty ? 'y' : 'n';
    }
    [[maybe_unused]] ssize_t written = ::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  char verdict = 0;
  // Blocks until the bridge writes or ends. The test's own write end has to be closed by now, or a
  // bridge that ended without a verdict would leave this read waiting for good.
  const ssize_t got = ::read(report[0], &verdict, 1);
  ::close(report[0]);
  ASSERT_EQ(got, 1);
  if (verdict == 's') GTEST_SKIP() << "orphans are adopted by a subreaper here, not by pid 1";
  EXPECT_EQ(verdict, 'y');
}

}  // namespace
}  // namespace lanternfold::agents
