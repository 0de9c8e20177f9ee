#include "agents/session/caller_identity.h"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/mailbox/utf8_text.h"
#include "platform/code_signing.h"
#include "platform/installation.h"

namespace lanternfold::agents {

using platform::CodeSignatureReading;
using platform::SigningInformation;

namespace {

// What Apple's own software signing puts in the leaf certificate; such code has no team id.
constexpr std::string_view kAppleSoftwareSigner = "Software Signing";
constexpr std::string_view kAppleTeamId = "apple";

// Launchers nest only a few deep (a login shell running a shell script, say); a longer chain
// of them is not worth trusting the end of.
constexpr int kMostProcessesLookedAt = 8;

// Where the system keeps its own programs, and the names among them that start another
// program and stay as its parent. Those that replace themselves with it (env, nohup, nice,
// setsid, stdbuf) are never anyone's parent and need no entry.
constexpr std::array<std::string_view, 4> kSystemProgramFolders = {"/usr/bin", "/bin", "/usr/sbin",
                                                                   "/sbin"};
constexpr std::array<std::string_view, 18> kLauncherNames = {
    "sh",      "bash",   "dash",  "zsh",     "fish",  "ksh",   "mksh", "tcsh", "csh",
    "busybox", "script", "login", "timeout", "flock", "xargs", "sudo", "su",   "runuser"};

// What the kernel appends to the executable's path once the file was replaced on disk, as a
// package upgrade does under a running shell.
constexpr std::string_view kDeletedSuffix = " (deleted)";

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  for (const std::string_view entry : list) {
    if (text == entry) return true;
  }
  return false;
}

// A shell or launcher of the system, by where its executable lies and what it is called.
bool is_system_launcher(std::string_view path) {
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  return is_one_of(path.substr(0, slash), kSystemProgramFolders) &&
         is_one_of(path.substr(slash + 1), kLauncherNames);
}

// The main executable of an application bundle: .../Name.app/Contents/MacOS/...
bool is_inside_application_bundle(std::string_view path) {
  constexpr std::string_view kBundleTail = ".app/Contents/MacOS/";
  for (std::size_t at = path.find(kBundleTail); at != std::string_view::npos;
       at = path.find(kBundleTail, at + 1)) {
    const bool named = at > 0 && path[at - 1] != '/';
    const bool has_executable = at + kBundleTail.size() < path.size();
    if (named && has_executable) return true;
  }
  return false;
}

// A process that only passes the launch on: a command-line program that the signature shows
// to be Apple's (Apple's applications are callers like any other), or a shell or launcher
// among the system's own programs, which is all there is to go by where code is not signed.
bool is_intermediary(const std::string& path, const CodeSignatureReading& reading) {
  const AiAppCaller vouched = caller_from_signature(std::string(), reading);
  if (vouched.is_signer_verified && vouched.team_id == kAppleTeamId &&
      !is_inside_application_bundle(path)) {
    return true;
  }
  return is_system_launcher(path);
}

// True when every parent link of the walk so far still holds. A process's parent changes only
// when that parent ends, so links that still hold after a reading mean that no process on the
// chain ended, and no pid on it was reused, while it was read.
bool chain_still_holds(const ProcessTable& system, const std::vector<std::int64_t>& chain) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (system.parent_of(chain[i - 1]) != chain[i]) return false;
  }
  return true;
}

}  // namespace

AiAppCaller caller_from_signature(std::string path, const CodeSignatureReading& reading) {
  AiAppCaller caller;
  caller.path = std::move(path);
  // Anything short of a satisfied requirement with readable information says nothing we may
  // vouch for, so only the path goes out.
  if (!reading.has_code || !reading.satisfies_requirement || !reading.information) {
    return caller;
  }
  const SigningInformation& information = *reading.information;
  caller.team_id = information.team_id;
  caller.signing_id = information.signing_id;
  caller.signer = information.first_certificate_summary.value_or(std::string());
  if (caller.team_id.empty() && caller.signer == kAppleSoftwareSigner) {
    caller.team_id = kAppleTeamId;
  }
  caller.is_signer_verified = !caller.signer.empty() && !caller.team_id.empty();
  return caller;
}

AiAppCaller identify_caller(const ProcessTable& system, std::int64_t bridge) {
  std::vector<std::int64_t> chain = {bridge};
  for (int looked_at = 0; looked_at < kMostProcessesLookedAt; ++looked_at) {
    const std::optional<std::int64_t> parent = system.parent_of(chain.back());
    // The first process (init, launchd) adopts orphans and is signed by the system itself;
    // vouching for it would let any launcher pass as Apple software by quitting early.
    if (!parent || *parent <= 1) return AiAppCaller{};
    std::string path;
    CodeSignatureReading reading;
    if (system.reading_of) {
      platform::ProcessReading read = system.reading_of(*parent);
      path = read.path.value_or(std::string());
      reading = std::move(read.signature);
    } else {
      path = system.executable_path_of(*parent).value_or(std::string());
      reading = system.signature_of(*parent);
    }
    chain.push_back(*parent);
    // The services look a pid up afresh at each question: a reading of a process that ended
    // meanwhile may describe whoever got its pid next.
    if (!chain_still_holds(system, chain)) return AiAppCaller{};
    if (!is_intermediary(path, reading)) {
      return caller_from_signature(with_replacement_characters(path), reading);
    }
  }
  return AiAppCaller{};
}

AiAppCaller identify_caller() {
  const std::int64_t self = platform::current_process_id();
  ProcessTable system;
  system.parent_of = [self](std::int64_t pid) -> std::optional<std::int64_t> {
    // Our own parent link comes from the kernel directly, with nothing to read or parse.
    if (pid == self) return ::getppid();
    return platform::process_parent_id(pid);
  };
  system.reading_of = platform::read_process;
  return identify_caller(system, self);
}

}  // namespace lanternfold::agents
