// A real full disk under the mailbox: a small tmpfs, filled up. A tool call through the real
// bridge is then refused in words, the bridge answers the next line, and nothing in the mailbox
// is lost or left half made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::test {
namespace {

namespace fs = std::filesystem;

// Compared with the whole line the bridge writes, so key order and wording both count. The id is
// fixed at 2, so the call made on the full disk has to carry that number.
const std::string kDiskFullReply =
    R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"The disk is too full for Lanternfold to take this request, so nothing was asked of it. Free some space on this computer, then ask again.","type":"text"}],"isError":true}})";
const std::string kRoomyReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"answered while there was room","type":"text"}],"isError":false}})";
// Stops right after the id key: the sender adds the number, the closing brace and the newline, as
// in kCall + "1}\n".
const std::string kCall =
    R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_matters"},"id":)";
// Also the stem of the answer's file name in the outbox, which is how strays() and the
// before-and-after comparison find it.
const std::string kEarlierAnswerId = "fedcba9876543210fedcba9876543210";

// fill_up() treats the first two alike; they differ only in that the test removes the inbox
// directory before filling.
enum class Filling { space, space_before_the_inbox_exists, inodes };

struct FullDisk {
  const char* what;
  const char* mount_options;
  Filling filling;
};

// Fills the volume at `folder` until it refuses: with one big file, or with empty files.
void fill_up(const fs::path& folder, Filling filling) {
  if (filling == Filling::inodes) {
    // Empty files use up inodes while data space stays free. Each descriptor closes at the end of
    // its pass, so the loop ends on the volume's limit and not on the process's limit of open
    // files.
    for (int i = 0;; ++i) {
      platform::UniqueFd file(
          ::open((folder / ("filler-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600));
      if (!file) {
        ASSERT_EQ(errno, ENOSPC);
        return;
      }
    }
  }
  platform::UniqueFd file(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(file);
  // A 2 MiB volume holds at most 512 of these chunks. A short write is not an error here: the loop
  // goes on until a write fails outright. The file stays behind after its descriptor closes, which
  // keeps the volume full.
  const std::string chunk(4096, 'f');
  while (true) {
    ssize_t written = ::write(file.get(), chunk.data(), chunk.size());
    if (written < 0) {
      ASSERT_EQ(errno, ENOSPC);
      return;
    }
  }
}

// Everything under the mailbox that is neither the filler nor one of the kept records.
std::vector<std::string> strays(const fs::path& mailbox) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(mailbox)) {
    std::string name = entry.path().filename().string();
    // Matches on the file name alone, at any depth. The prefix test covers both "filler" and
    // "filler-12", and directories are passed over, so an inbox made again during the test does
    // not count.
    if (entry.is_directory() || name.rfind("filler", 0) == 0 || name == "open.json" ||
        name == kEarlierAnswerId + ".json") {
      continue;
    }
    found.push_back(fs::relative(entry.path(), mailbox).string());
  }
  return found;
}

TEST(FullDisk, AToolCallIsRefusedInWordsAndNothingIsLostOrLeftHalfMade) {
  if (!is_root()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::vector<FullDisk> cases = {
      {"no space left", "size=2m,mode=0700", Filling::space},
      {"no space left and no inbox yet", "size=2m,mode=0700",
       Filling::space_before_the_inbox_exists},
      {"no inodes left", "size=2m,nr_inodes=64,mode=0700", Filling::inodes},
  };
  std::size_t refused = 0, strays_left = 0, records_changed = 0;
  for (const FullDisk& full : cases) {
    SCOPED_TRACE(full.what);
    TemporaryHome home;
    const fs::path mailbox = agents::ai_apps_directory();
    fs::create_directories(mailbox);
    // The mount point has to exist first, and the records below are written after mounting so that
    // they land on the small volume instead of being hidden beneath it.
    SmallVolume volume(mailbox, full.mount_options);
    ASSERT_TRUE(volume.is_mounted()) << std::strerror(volume.mount_error());

    agents::say_workspace_open();
    agents::leave_answer({kEarlierAnswerId, false, "an answer nobody has collected yet", nullptr});
    ChildProcess bridge =
        start_bridge({{"HOME", home.path().string()}, {"LANTERNFOLD_KEY", "full-disk-key"}});
    {
      // While there is room the call goes through, so the refusal below is the disk's doing.
      AnsweringWorkspace workspace([](const agents::AiAppRequest&) {
        return agents::AiAppAnswer{"", false, "answered while there was room", nullptr};
      });
      bridge.send(kCall + "1}\n");
      // Waiting for the reply inside this block keeps the workspace alive until it has answered;
      // it is gone before the disk fills.
      EXPECT_EQ(bridge.read_lines(1), std::vector<std::string>{kRoomyReply});
    }
    // Removes a directory only if it is empty, so the first request must already have left the
    // inbox.
    if (full.filling == Filling::space_before_the_inbox_exists) fs::remove(mailbox / "inbox");
    // Read after the first exchange and before the filling, so that only changes made on the full
    // disk show up as differences.
    const std::optional<std::string> open_record = file_contents(mailbox / "open.json");
    const std::optional<std::string> earlier_answer =
        file_contents(mailbox / "outbox" / (kEarlierAnswerId + ".json"));
    // Without this, two missing files would compare equal later and pass as unchanged.
    ASSERT_TRUE(open_record && earlier_answer);
    fill_up(mailbox, full.filling);

    // Both lines go out together, so the ping is already queued behind the call that is refused.
    bridge.send(kCall + "2}\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
    std::vector<std::string> replies = bridge.read_lines(2);
    EXPECT_EQ(replies, (std::vector<std::string>{kDiskFullReply,
                                                 R"({"id":3,"jsonrpc":"2.0","result":{}})"}));
    ChildEnding ending = bridge.finish();
    EXPECT_TRUE(ending.exited_cleanly());
    EXPECT_EQ(ending.err, "");

    // Listed once the bridge has ended, so it cannot still be adding or removing files.
    std::vector<std::string> left = strays(mailbox);
    EXPECT_EQ(left, std::vector<std::string>{}) << "a partial or staged file was left";
    bool unchanged =
        file_contents(mailbox / "open.json") == open_record &&
        file_contents(mailbox / "outbox" / (kEarlierAnswerId + ".json")) == earlier_answer;
    EXPECT_TRUE(unchanged);
    if (!replies.empty() && replies[0] == kDiskFullReply) ++refused;
    strays_left += left.size();
    records_changed += unchanged ? 0 : 1;
  }
  std::cout << "full disk: " << cases.size() << " fillings (space, space before the inbox exists, "
            << "inodes), " << refused << " calls refused in words, next line answered, "
            << strays_left << " files left, " << records_changed
            << " changes to the open record or an earlier answer\n";
}

}  // namespace
}  // namespace lanternfold::test
