// A writer killed at random moments while it replaces mailbox files: a file is always absent
// or one whole version, and the staged leftovers are never taken for records and go with the
// clean-up once they are old.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kKills = 200;
constexpr std::size_t kLargest = 1024 * 1024;
constexpr std::size_t kLargestRequest = 60'000;  // the workspace reads requests up to 64 KiB
const std::string kId = "0123456789abcdef0123456789abcdef";

// Version `sequence` of each file: its size and its filling follow from the number, so two
// versions never share a length and a byte, and any mix or cut shows.
std::string padding(std::uint64_t sequence, std::size_t largest = kLargest) {
  std::size_t size = static_cast<std::size_t>((sequence * 2654435761u) % largest);
  return std::string(size, static_cast<char>('a' + sequence % 26));
}

agents::AiAppAnswer answer_version(std::uint64_t sequence) {
  agents::AiAppAnswer answer;
  answer.request_id = kId;
  answer.text = padding(sequence);
  answer.data = {{"sequence", sequence}};
  return answer;
}

agents::AiAppRequest request_version(std::uint64_t sequence) {
  agents::AiAppRequest request;
  request.id = kId;
  request.tool = "draft_agent";
  request.arguments = {{"sequence", sequence}, {"instruction", padding(sequence, kLargestRequest)}};
  return request;
}

[[noreturn]] void write_versions_forever(std::uint64_t first, pid_t parent) {
  for (std::uint64_t sequence = first;; ++sequence) {
    if (::getppid() != parent) ::_exit(0);  // the test is gone; nobody will kill this writer
    if (sequence % 2 == 0) {
      agents::leave_answer(answer_version(sequence));
    } else {
      agents::leave_request(request_version(sequence));
    }
  }
}

// True when the file is absent or exactly one version as the writer serialises it.
bool is_absent_or_whole(const fs::path& path, bool is_answer) {
  std::optional<std::string> text = file_contents(path);
  if (!text) return !fs::exists(path);
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return false;
  const json& holder = is_answer ? value.value("data", json()) : value.value("arguments", json());
  if (!holder.is_object() || !holder.contains("sequence") ||
      !holder["sequence"].is_number_unsigned()) {
    return false;
  }
  auto sequence = holder["sequence"].get<std::uint64_t>();
  json expected = is_answer ? agents::answer_to_json(answer_version(sequence))
                            : agents::request_to_json(request_version(sequence));
  return *text == agents::json_text(expected);
}

std::vector<fs::path> staged_leftovers(const fs::path& mailbox) {
  std::vector<fs::path> found;
  for (const char* folder : {"inbox", "outbox"}) {
    std::error_code error;
    for (fs::directory_iterator it(mailbox / folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename().string().find(".lm-tmp-") != std::string::npos) {
        found.push_back(it->path());
      }
    }
  }
  return found;
}

TEST(InterruptedWrite, AKilledWriterLeavesWholeFilesOrNoneAndLeftoversGoOnceOld) {
  TemporaryHome home;
  const fs::path mailbox = agents::ai_apps_directory();
  const fs::path request_file = mailbox / "inbox" / (kId + ".json");
  const fs::path answer_file = mailbox / "outbox" / (kId + ".json");
  std::mt19937_64 random(std::random_device{}());

  int torn = 0, taken_as_record = 0, kills_mid_write = 0, answers_taken = 0;
  std::size_t leftovers_before = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t parent = ::getpid();
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) write_versions_forever(static_cast<std::uint64_t>(kill) * 1000, parent);
    // Every tenth writer lives longer, so that the answer it leaves can be collected below
    // (a slow machine or a sanitizer build may not finish a single write within 25 ms).
    const bool collect = kill % 10 == 9;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (collect ? 250'000 : 25'000)));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);

    if (!is_absent_or_whole(request_file, false)) ++torn;
    if (!is_absent_or_whole(answer_file, true)) ++torn;
    std::vector<std::string> waiting = agents::waiting_request_ids();
    bool request_there = fs::exists(request_file);
    if (waiting != (request_there ? std::vector<std::string>{kId} : std::vector<std::string>{})) {
      ++taken_as_record;
    }
    std::size_t leftovers = staged_leftovers(mailbox).size();
    if (leftovers > leftovers_before) ++kills_mid_write;
    leftovers_before = leftovers;
    if (collect) {
      // Collecting the answer now and then makes the next writer create it afresh.
      bool answer_there = fs::exists(answer_file);
      std::optional<agents::AiAppAnswer> answer = agents::take_answer(kId);
      if (answer.has_value() != answer_there) ++taken_as_record;
      if (answer) ++answers_taken;
    }
  }

  std::vector<fs::path> leftovers = staged_leftovers(mailbox);
  // Fresh leftovers may belong to a writer still at work, so the clean-up keeps them...
  agents::discard_stale_answers(std::chrono::hours(1));
  std::size_t kept_while_fresh = 0;
  for (const fs::path& leftover : leftovers) kept_while_fresh += fs::exists(leftover) ? 1 : 0;
  // ...and removes them once old, leaving the whole files (which are fresh) alone.
  const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const fs::path& leftover : leftovers) {
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), two_hours_ago, 0), 0);
  }
  bool request_there = fs::exists(request_file);
  bool answer_there = fs::exists(answer_file);
  agents::discard_stale_answers(std::chrono::hours(1));
  std::size_t still_there = staged_leftovers(mailbox).size();

  std::cout << "crash: " << kKills << " writers killed, " << kills_mid_write
            << " of them mid-write, " << torn << " torn files, " << leftovers.size()
            << " staged leftovers, " << taken_as_record << " taken for records, "
            << leftovers.size() - still_there << " removed once old\n";
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(taken_as_record, 0);
  EXPECT_GT(kills_mid_write, 0) << "no kill landed inside a write, so nothing was shown";
  EXPECT_GT(answers_taken, 0);
  EXPECT_EQ(kept_while_fresh, leftovers.size());
  EXPECT_EQ(still_there, 0u);
  EXPECT_EQ(fs::exists(request_file), request_there);
  EXPECT_EQ(fs::exists(answer_file), answer_there);
}

}  // namespace
}  // namespace lanternfold::test
