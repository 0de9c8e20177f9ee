// The real bridge against a burst of a hundred thousand lines: answered in order, and its memory
// does not grow with the number of lines it has handled. Linux-only: the peak is read from /proc.
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/kit.h"
#include "tests/support/linux_kit.h"

namespace lanternfold::test {
namespace {

const std::string kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
const std::string kNextLine = R"({"jsonrpc":"2.0","id":"next","method":"ping"})";
const std::string kNextReply = R"({"id":"next","jsonrpc":"2.0","result":{}})";

std::string pong(const std::string& id_text) {
  return R"({"id":)" + id_text + R"(,"jsonrpc":"2.0","result":{}})";
}

class HostileInput : public ::testing::Test {
 protected:
  ChildProcess start() const { return start_bridge({{"HOME", home_.path().string()}}); }

  TempDir home_;
};

// Ten kinds of line in turn, one of them a notification; returns the lines and the start of
// each reply they are owed, in order.
void burst(std::size_t count, std::string& input, std::vector<std::string>& reply_starts) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    const std::string head = R"({"id":)" + id + R"(,"jsonrpc":"2.0",)";
    switch (i % 10) {
      case 6:
        input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/list"})";
        reply_starts.push_back(head + R"("result":{"tools":[)");
        break;
      case 7:
        input += R"({"jsonrpc":"2.0","id":)" + id +
                 R"(,"method":"tools/call","params":{"name":"list_matters"}})";
        reply_starts.push_back(head + R"("result":{"content":[{"text":")");
        break;
      case 8:
        input += R"({"jsonrpc":"2.0","id":)" + id + ",";
        reply_starts.push_back(kParseError);
        break;
      case 9:
        input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
        break;
      case 5:
        input += R"({"jsonrpc":"2.0","id":)" + id +
                 R"(,"method":"initialize","params":{"clientInfo":{"name":"burst )" + id +
                 R"(","version":"1"}}})";
        reply_starts.push_back(head + R"("result":{"capabilities":)");
        break;
      default:
        input += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
        reply_starts.push_back(pong(id));
        break;
    }
    input += '\n';
  }
}

TEST_F(HostileInput, AHundredThousandLinesInOneBurstAreAnsweredInOrderWithoutGrowth) {
  constexpr std::size_t kLines = 100'000;
  constexpr std::size_t kEarly = 10'000;
  std::string input;
  std::vector<std::string> starts;
  burst(kLines, input, starts);
  input += kNextLine + "\n";
  starts.push_back(kNextReply);

  ChildProcess bridge = start();
  // The whole burst is written at once; the peak is sampled once the replies to the first
  // ten thousand lines are in, while the rest are still on their way.
  bridge.send(input);
  std::vector<std::string> replies = bridge.read_lines(kEarly / 10 * 9);
  std::optional<long> early_peak = peak_resident_kib(bridge.pid());
  std::vector<std::string> rest = bridge.read_lines(starts.size() - replies.size());
  replies.insert(replies.end(), rest.begin(), rest.end());
  std::optional<long> late_peak = peak_resident_kib(bridge.pid());

  ASSERT_EQ(replies.size(), starts.size());
  std::size_t in_order = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].rfind(starts[i], 0) == 0) ++in_order;
  }
  EXPECT_EQ(in_order, replies.size());
  ChildEnding ending = bridge.finish();
  EXPECT_EQ(ending.out, "");
  EXPECT_TRUE(ending.exited_cleanly());
  EXPECT_EQ(ending.err, "");

  ASSERT_TRUE(early_peak && late_peak);
  std::cout << "hostile input: " << kLines << "-line burst answered in order, peak memory "
            << *early_peak << " KiB after " << kEarly << " lines and " << *late_peak
            << " KiB after " << kLines << "\n";
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory in quarantine, so the peak grows by design there;
  // LeakSanitizer checks that build for leaks instead.
#else
  // A leak check, not a measure of speed: ninety thousand more lines may not cost 8 MiB.
  EXPECT_LT(*late_peak - *early_peak, 8 * 1024);
#endif
}

}  // namespace
}  // namespace lanternfold::test
