// Every refusal names its cause: a sandbox's EPERM, an app container's HOME and a volume without
// file locks, made real in a child process whose system call fails as theirs would.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "agents/session/forwarding.h"
#include "agents/session/forwarding_times.h"
#include "platform/backend.h"
#include "platform/directory_handle.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFolderRefused =
    "Lanternfold could not use its folders on this computer safely, so nothing was asked of it. "
    "Run lanternfold-doctor in Terminal to see which folder and how to fix it, or ask whoever "
    "manages this computer.";
constexpr const char* kNotOpen =
    "Lanternfold is not open on this computer. Open it, then ask again.";

// tests/golden/refusal_sentences.txt: "key<TAB>sentence" lines, "#" lines are notes.
std::map<std::string, std::string> golden_sentences() {
  std::map<std::string, std::string> sentences;
  for (const std::string& line : test::golden_lines("refusal_sentences.txt")) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) sentences[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return sentences;
}

std::string with_format(std::string sentence, const std::string& format) {
  const std::string placeholder = "<FORMAT>";
  sentence.replace(sentence.find(placeholder), placeholder.size(), format);
  return sentence;
}

// The format the backend names for the volume of `folder`.
std::string format_of(const fs::path& folder) {
  const platform::UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return platform::backend::volume_facts(descriptor.get()).format;
}

// What a call says when `failing` fails in the bridge's process: its answer's text, written by
// the child, or nothing when the child could not run the call.
std::optional<std::string> refusal_under(const test::FailingCall& failing,
                                         const fs::path& written_to) {
  const int code = test::run_with_failing_call(failing, [&written_to] {
    // Short enough that a cause waited out fails the test soon, with the time-out's sentence.
    ForwardingTimes times;
    times.answer_wait = std::chrono::seconds(2);
    times.withdraw_lock_wait = std::chrono::milliseconds(100);
    const AiAppAnswer answer =
        forward_tool_call("key-1", AiAppCaller{}, "list_matters", json::object(), {}, times);
    return test::write_file(written_to, answer.text) && answer.is_refused ? 0 : 1;
  });
  if (code != 0) return std::nullopt;
  return test::file_contents(written_to);
}

class RefusalCauseTest : public test::HomeTest {};

TEST_F(RefusalCauseTest, TheGoldenHoldsEachCauseOnce) {
  const std::map<std::string, std::string> sentences = golden_sentences();
  for (const char* key : {"sandboxed", "volume.permissions", "volume.locks"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(sentences.count(key), 1u);
    EXPECT_NE(sentences.at(key), kFolderRefused);
  }
  EXPECT_NE(sentences.at("volume.permissions").find("<FORMAT>"), std::string::npos);
  EXPECT_NE(sentences.at("volume.locks").find("<FORMAT>"), std::string::npos);
}

// EPERM where a folder on the way is looked at is a sandbox's or the privacy protection's word,
// not an unsafe folder; a volume whose flock is refused is named, not waited out as a claim.
TEST_F(RefusalCauseTest, ACallSaysWhatKeepsItOutAtOnce) {
  const std::map<std::string, std::string> sentences = golden_sentences();
  say_workspace_open();
  const std::string format = format_of(home_.mailbox());
  struct Case {
    const char* label;
    test::FailingCall failing;
    std::string sentence;
  } cases[] = {
      {"EPERM on the walk",
       {SYS_newfstatat, EPERM, 3, static_cast<std::uint32_t>(AT_SYMLINK_NOFOLLOW)},
       sentences.at("sandboxed")},
      {"EPERM opening a folder on the way",
       {SYS_openat, EPERM, 2,
        static_cast<std::uint32_t>(O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)},
       sentences.at("sandboxed")},
      {"flock not supported",
       {SYS_flock, EOPNOTSUPP},
       with_format(sentences.at("volume.locks"), format)},
      {"flock without a lock service",
       {SYS_flock, ENOLCK},
       with_format(sentences.at("volume.locks"), format)},
      // The user's own refusal stays the folder sentence: only EPERM is a sandbox's.
      {"EACCES on the walk",
       {SYS_newfstatat, EACCES, 3, static_cast<std::uint32_t>(AT_SYMLINK_NOFOLLOW)},
       kFolderRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const test::TempDir out;
    EXPECT_EQ(refusal_under(c.failing, out.path() / "said"), c.sentence);
    EXPECT_THAT(test::entries_of(home_.inbox()), ::testing::IsEmpty());
  }
  say_workspace_closed();
}

// A sandboxed app gives the programs it starts its container as HOME, where Lanternfold keeps
// nothing: said as the sandbox it is, while any other HOME without a mailbox is "not open".
TEST(RefusalCause, AHomeInAnAppContainerIsTheSandboxNotAClosedWorkspace) {
  const std::map<std::string, std::string> sentences = golden_sentences();
  const test::TempDir dir;
  struct Case {
    const char* home;
    std::string sentence;
  } cases[] = {
      {"Users/ann/Library/Containers/com.example.desk/Data", sentences.at("sandboxed")},
      {"Users/ann/Library/Containers/com.example.desk", sentences.at("sandboxed")},
      {"Users/ann", kNotOpen},
      {"Users/ann/Library/Containers", kNotOpen},
      {"Users/ann/Containers/com.example.desk/Data", kNotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    const fs::path home = dir.path() / c.home;
    fs::create_directories(home);
    const test::ScopedEnv env("HOME", home.string());
    const AiAppAnswer answer =
        forward_tool_call("key-1", AiAppCaller{}, "list_matters", json::object(), {});
    EXPECT_TRUE(answer.is_refused);
    EXPECT_EQ(answer.text, c.sentence);
  }
}

// The doctor reads the same walk: its last visit names the cause, as the bridge met it.
TEST_F(RefusalCauseTest, TheWalkNotesTheCauseWhereItEnded) {
  say_workspace_open();
  const std::string format = format_of(home_.mailbox());
  const uid_t user = ::geteuid();
  const fs::path home = home_.path();
  struct Case {
    const char* label;
    test::FailingCall failing;
    fs::path last;
    std::string reason;
    std::string cause;  // the visit's own word for it
  } cases[] = {
      {"EPERM on the walk",
       {SYS_newfstatat, EPERM, 3, static_cast<std::uint32_t>(AT_SYMLINK_NOFOLLOW)},
       *fs::path(home).relative_path().begin(),
       "the sandbox of the app that started Lanternfold's bridge, or the system's privacy "
       "protection, keeps it out (Operation not permitted)",
       "sandboxed"},
      {"flock not supported",
       {SYS_flock, EOPNOTSUPP},
       home_.mailbox(),
       "its volume (" + format + ") cannot lock files",
       "volume " + format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const test::TempDir out;
    const fs::path said = out.path() / "said";
    const int code = test::run_with_failing_call(c.failing, [&] {
      const std::vector<platform::FolderVisit> visits = inspect_mailbox(home, user);
      if (visits.empty()) return 2;
      const platform::FolderVisit& last = visits.back();
      const std::string cause = last.sandboxed     ? "sandboxed"
                                : last.volume_lack ? "volume " + last.volume_format
                                                   : "folder";
      const std::string text = last.path.string() + "\n" + reason_text(last.verdict) + "\n" + cause;
      return test::write_file(said, text) ? 0 : 3;
    });
    ASSERT_EQ(code, 0);
    const fs::path last = c.last.is_absolute() ? c.last : fs::path("/") / c.last;
    EXPECT_EQ(test::read_file(said), last.string() + "\n" + c.reason + "\n" + c.cause);
  }
  say_workspace_closed();
}

}  // namespace
}  // namespace lanternfold::agents
