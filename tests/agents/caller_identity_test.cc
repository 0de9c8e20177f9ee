/*
 * Checks how the record of a bridge's caller is made, from two sides. Hand-made signature readings
 * go through caller_from_signature in one table, so the signing rules are tested without a signed
 * program. identify_caller then runs against live processes: the test's own parent on Linux, and a
 * forked grandchild whose parent has quit. That grandchild sends its finding as one byte through a
 * pipe, and the test process does the asserting.
 */
#include "agents/caller_identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/code_signing.h"

namespace lanternfold::agents {
namespace {

constexpr const char* kPath = "/Applications/Desk.app/Contents/MacOS/Desk";

// The rows fill `expected` by position: path, signer, team_id, signing_id, is_signer_verified. A
// change in the order of AiAppCaller's fields could swap texts here and still compile.
struct SignatureCase {
  const char* name;
  CodeSignatureReading reading;
  AiAppCaller expected;
};

CodeSignatureReading verified(std::string team_id, std::string signing_id,
                              std::optional<std::string> summary) {
  CodeSignatureReading reading;
  reading.has_code = true;
  reading.satisfies_requirement = true;
  reading.information =
      SigningInformation{std::move(team_id), std::move(signing_id), std::move(summary)};
  return reading;
}

// Keeps the full signing information on purpose: the expected record holds the path alone, so
// using those texts despite the failed requirement would fail the row.
CodeSignatureReading unsatisfied() {
  CodeSignatureReading reading = verified("TEAM123456", "com.example.desk", "Signer");
  reading.satisfies_requirement = false;
  return reading;
}

CodeSignatureReading no_code() {
  return CodeSignatureReading{};
}

// Both flags are true but `information` stays unset, which is a different way to end with only the
// path than no_code().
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
  // Being verified takes a certificate summary plus a team. An empty team with "Software Signing"
  // becomes team "apple" and is verified; "software signing" differs only in case, so its team
  // stays empty and it is unverified. Unverified rows whose requirement holds still keep the texts
  // that were read.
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

#ifdef __linux__
// Without a code-signing service the record names the parent's executable and nothing else.
TEST(IdentifyCaller, CarriesOnlyTheParentsPathOnLinux) {
  const std::filesystem::path parent_exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe");
  const AiAppCaller caller = identify_caller();
  EXPECT_EQ(caller.path, parent_exe.string());
  EXPECT_EQ(caller.signer, "");
  EXPECT_EQ(caller.team_id, "");
  EXPECT_EQ(caller.signing_id, "");
  EXPECT_FALSE(caller.is_signer_verified);
}
#endif

// A bridge whose launcher quit before it looked is adopted by the first process; it must not
// describe that process as its caller.
TEST(IdentifyCaller, AnOrphanedBridgeHasNoCaller) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    // Taken before the second fork, so the bridge can compare against the launcher's pid even if
    // the launcher has already gone.
    const pid_t original = ::getpid();
    const pid_t bridge = ::fork();
    if (bridge != 0) ::_exit(0);  // the launcher quits at once
    // Adoption follows the launcher's exit at no fixed moment, so the bridge polls, for about 5 s
    // at most (500 times 10 ms).
    for (int i = 0; i < 500 && ::getppid() == original; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char verdict = 's';  // adopted by a subreaper, not the first process: nothing to show
    if (::getppid() == 1) {
      const AiAppCaller caller = identify_caller();
      const bool empty = caller.path.empty() && caller.signer.empty() && caller.team_id.empty() &&
                         caller.signing_id.empty() && !caller.is_signer_verified;
      verdict = empty ? 'y' : 'n';
    }
    [[maybe_unused]] ssize_t written = ::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  // Reaps the launcher only; the bridge is not this process's child, so the read below is what
  // waits for it. With the write end closed here, a bridge that dies silently gives end of file,
  // not a hang.
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  char verdict = 0;
  const ssize_t got = ::read(report[0], &verdict, 1);
  ::close(report[0]);
  ASSERT_EQ(got, 1);
  if (verdict == 's') GTEST_SKIP() << "orphans are adopted by a subreaper here, not by pid 1";
  EXPECT_EQ(verdict, 'y');
}

}  // namespace
}  // namespace lanternfold::agents
