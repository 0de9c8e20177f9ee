// The built bridge binary as a child process, talking through pipes as an AI application would.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "tests/support/kit.h"

namespace lanternfold {
namespace {

using test::ChildEnding;
using test::ChildProcess;
using test::TempDir;

// Sets HOME but no LANTERNFOLD_KEY, which is enough for requests that are answered without a
// workspace. Keep `home` alive until the bridge has finished, since the child works from its path.
ChildProcess start_bridge_at(const TempDir& home) {
  return test::start_bridge({{"HOME", home.path().string()}});
}

// The id is null because none can be taken from a line that does not parse. Replies are compared
// byte for byte, so the alphabetical order of the keys matters here.
constexpr const char* kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

TEST(BridgeProcessTest, ServesLinesUntilInputEnds) {
  TempDir home;
  ChildProcess bridge = start_bridge_at(home);
  // Nesting this deep could exhaust the stack of a recursive parser. The line that closes every
  // bracket is well-formed JSON, yet it too must get a parse error, so depth alone is refused and
  // the bridge lives on to serve the next line.
  const std::string deep(100'000, '[');
  // Blank lines, with or without a carriage return, and the notification get no reply. The
  // truncated object and the two deep lines give the three parse errors, so ids "a", 2 and 3 are
  // the only ones echoed.
  bridge.send(std::string(R"({"jsonrpc":"2.0","id":"a","method":"ping"})") + "\r\n" +  //
              "\n \t\r\n\r\n" +                                                        //
              R"({"method":"notifications/initialized"})" + "\n" +                     //
              R"({"id":1,"method":)" + "\n" +                                          //
              deep + std::string(100'000, ']') + "\n" +                                //
              deep + "\n" +                                                            //
              R"({"id":2,"method":"tools/call","params":{"name":"get_agent"}})" + "\n" +
              R"({"id":3,"method":"ping"})");  // the last line has no line feed
  const ChildEnding outcome = bridge.finish();
  // A missing tool argument comes back as a result with isError true, not as a JSON-RPC error.
  EXPECT_EQ(outcome.out,
            std::string(R"({"id":"a","jsonrpc":"2.0","result":{}})") + "\n" + kParseError + "\n" +
                kParseError + "\n" + kParseError + "\n" +
                R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Give the agent's id as )"
                R"(\"agentId\".","type":"text"}],"isError":true}})" +
                "\n" + R"({"id":3,"jsonrpc":"2.0","result":{}})" + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

// The end of input before any request is a normal ending, with status 0.
TEST(BridgeProcessTest, EmptyInputExitsCleanlyWithoutOutput) {
  TempDir home;
  ChildProcess bridge = start_bridge_at(home);
  const ChildEnding outcome = bridge.finish();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

TEST(BridgeProcessTest, EachReplyIsFlushedBeforeTheNextLineArrives) {
  TempDir home;
  ChildProcess bridge = start_bridge_at(home);
  bridge.send(R"({"id":1,"method":"ping"})"
              "\n");
  // Reading before the second request is sent is the point: a reply held in a buffer until exit
  // would not arrive here.
  EXPECT_EQ(bridge.read_line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  bridge.send(R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
              "\n");
  const std::optional<std::string> reply = bridge.read_line();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << *reply;
  const ChildEnding outcome = bridge.finish();
  // Both replies were already taken by read_line(), so anything left would be an extra line.
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.status, 0);
}

// Every sentence a client shows its user (the instructions, each tool's title and description,
// each argument's description) is pinned byte for byte: a one-word change must be deliberate,
// and changes tests/golden with it.
TEST(BridgeProcessTest, InitializeAndToolListRepliesAreThePinnedBytes) {
  TempDir home;
  ChildProcess bridge = start_bridge_at(home);
  bridge.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"golden","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n");
  const ChildEnding outcome = bridge.finish();
  // The golden texts are joined with nothing between them, so each must carry its own closing line
  // feed.
  EXPECT_EQ(outcome.out, test::golden_text("initialize_reply.json") +
                             test::golden_text("tools_list_reply.json"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

class BridgeGoldenTest : public test::HomeTest {};

// The table of MCP 2026-07-28 lines the session test runs, here through the real binary, its
// line loop and the mailbox: the workspace's answer shows the client each request carried.
TEST_F(BridgeGoldenTest, PerRequestLinesGetTheirGoldenReplies) {
  // The workspace must count as open before the bridge handles a call, or the call is refused
  // instead of reaching the answering function.
  agents::say_workspace_open();
  const test::AnsweringWorkspace workspace([](const agents::AiAppRequest& request) {
    agents::AiAppAnswer answer;
    answer.text = "done";
    answer.data = {{"clientName", request.client_name}, {"clientVersion", request.client_version}};
    return answer;
  });
  const std::vector<std::string> lines = test::golden_lines("per_request_replies.jsonl");
  // Requests sit at even indexes and their replies right after; an odd count would make `lines[i +
  // 1]` read past the end.
  ASSERT_EQ(lines.size() % 2, 0u) << "every request line has its reply line";
  std::string requests;
  std::string replies;
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    requests += lines[i] + "\n";
    replies += lines[i + 1] + "\n";
  }
  // The bridge gets the fixture's HOME so that it and the answering workspace in this process
  // share one mailbox.
  ChildProcess bridge =
      test::start_bridge({{"HOME", home_.path().string()}, {"LANTERNFOLD_KEY", "golden-key"}});
  bridge.send(requests);
  const ChildEnding outcome = bridge.finish();
  EXPECT_EQ(outcome.out, replies);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

// Writing to a pipe nobody reads raises SIGPIPE, which by default kills the process: signal 13
// would show as status 141.
TEST(BridgeProcessTest, ClientThatStopsReadingDoesNotKillTheBridge) {
  TempDir home;
  ChildProcess bridge = start_bridge_at(home);
  bridge.stop_reading_output();
  // Many requests keep the bridge writing after its first failed reply, so a later write must not
  // end it either.
  for (int i = 0; i < 50; ++i)
    bridge.send(R"({"id":1,"method":"tools/list"})"
                "\n");
  const ChildEnding outcome = bridge.finish();
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0) << "128 + n means killed by signal n";
}

}  // namespace
}  // namespace lanternfold
