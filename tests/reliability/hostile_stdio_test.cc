// The real bridge on standard streams a launcher left non-blocking: output that is full is
// waited for, input that is empty for now is waited on; neither ends or silences serving.
#include <chrono>
#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

// Long enough for the bridge to fill the output pipe, or to find its input empty.
constexpr std::chrono::milliseconds kPause{50};

class HostileStdioTest : public HomeTest {
 protected:
  ChildProcess start_nonblocking(int fd) {
    return ChildProcess(LANTERNFOLD_TEST_LAUNCHER,
                        {"--nonblocking", std::to_string(fd), "--", LANTERNFOLD_BRIDGE_BINARY},
                        {{"HOME", home_.path().string()}});
  }
};

TEST_F(HostileStdioTest, AFullNonBlockingOutputIsWaitedForAndEveryReplyArrives) {
  constexpr std::size_t kRequests = 201;
  ChildProcess bridge = start_nonblocking(1);
  std::string input;
  for (std::size_t i = 0; i < kRequests; ++i) {
    // tools/list: a reply of several kilobytes, so that the pipe fills many times over.
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" + "\n";
  }
  bridge.send(input);
  bridge.close_input();

  // A slow reader: a pause after every 25 replies, during which the bridge finds the pipe full.
  std::size_t in_order = 0;
  std::size_t received = 0;
  for (std::size_t i = 0; i < kRequests; ++i) {
    if (i % 25 == 0) std::this_thread::sleep_for(kPause);
    const std::optional<std::string> reply = bridge.read_line();
    if (!reply) break;
    ++received;
    in_order +=
        reply->rfind(R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{"tools":[)",
                     0) == 0;
  }
  EXPECT_EQ(received, kRequests);
  EXPECT_EQ(in_order, kRequests);
  const ChildEnding ending = bridge.finish();
  EXPECT_EQ(ending.out, "");
  EXPECT_EQ(ending.err, "");
  EXPECT_EQ(ending.status, 0);
  std::cout << "hostile input: non-blocking standard output read slowly: " << received << " of "
            << kRequests << " replies arrived, " << in_order << " whole and in order\n";
}

TEST_F(HostileStdioTest, AnEmptyNonBlockingInputIsWaitedOnNotTakenForItsEnd) {
  ChildProcess bridge = start_nonblocking(0);
  std::size_t answered = 0;
  for (int i = 0; i < 3; ++i) {
    // Each time the bridge finds its input empty before the next line comes.
    std::this_thread::sleep_for(kPause);
    bridge.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n");
    const std::optional<std::string> reply = bridge.read_line();
    ASSERT_TRUE(reply) << "the bridge took an empty input for its end";
    EXPECT_EQ(*reply, R"({"id":)" + std::to_string(i) + R"(,"jsonrpc":"2.0","result":{}})");
    ++answered;
  }
  const ChildEnding ending = bridge.finish();
  EXPECT_EQ(ending.err, "");
  EXPECT_EQ(ending.status, 0);
  std::cout << "hostile input: non-blocking standard input empty " << answered
            << " times: each later line answered, the bridge ended only with its input\n";
}

}  // namespace
}  // namespace lanternfold::test
