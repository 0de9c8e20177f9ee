#include "agents/session/held_lines.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

using namespace std::string_literals;
using nlohmann::json;

// The line loop tells the session every line it holds while a call waits: only requests of MCP
// 2026-07-28 (to be dropped) and cancellations (naming what to drop or cancel) count, whatever
// the line's size.
TEST(HeldLinesTest, HeldLinesAreKnownForWhatTheyAreToCancellation) {
  using Kind = HeldMessage::Kind;
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  const std::string cancel = R"({"jsonrpc":"2.0","method":"notifications/cancelled",)";
  const std::string megabytes(3 * 1024 * 1024, 'p');
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::tuple<std::string, Kind, json>> cases = {
      {R"({"id":3,"method":"tools/call","params":{"name":"x",)" + meta + "}}",
       Kind::kPerRequestCall, 3},
      {R"({"id":"3","method":"anything","params":{)" + meta + "}}", Kind::kPerRequestCall, "3"},
      {cancel + R"("params":{"requestId":"3","reason":"stop"}})", Kind::kCancellation, "3"},
      {cancel + R"("params":{"requestId":-7}})" + "\r", Kind::kCancellation, -7},
      // A notification of MCP 2026-07-28 may carry _meta, with or without a version in it.
      {cancel + R"("params":{"requestId":3,)" + meta + "}}", Kind::kCancellation, 3},
      {cancel + R"("params":{"requestId":1.5}})", Kind::kOther, nullptr},
      {cancel + R"("params":{"requestId":null}})", Kind::kOther, nullptr},
      {cancel + R"("params":{"requestId":[3]}})", Kind::kOther, nullptr},
      {cancel + R"("params":{}})", Kind::kOther, nullptr},
      {cancel + R"("params":[3]})", Kind::kOther, nullptr},
      {cancel + R"("id":9,"params":{"requestId":3}})", Kind::kOther, nullptr},
      {R"({"method":"notifications/cancelled ","params":{"requestId":3}})", Kind::kOther, nullptr},
      {R"({"id":3,"method":"tools/call","params":{"name":"x"}})", Kind::kOther, nullptr},
      {R"({"method":"tools/call","params":{)" + meta + "}}", Kind::kOther, nullptr},
      {cancel + R"("params":{"requestId":3}} //)", Kind::kOther, nullptr},
      {"", Kind::kOther, nullptr},
      // Any size: megabytes in a reason or in the arguments.
      {cancel + R"("params":{"requestId":3,"reason":")" + megabytes + R"("}})", Kind::kCancellation,
       3},
      {R"({"id":4,"method":"tools/call","params":{"name":"x","arguments":{"a":")" + megabytes +
           R"("},)" + meta + "}}",
       Kind::kPerRequestCall, 4},
      // As the session reads a line: a later duplicate member counts, other members' objects
      // change nothing, and a line nested too deep is no JSON at all.
      {cancel + R"("params":{"requestId":3},"params":{"requestId":"x"}})", Kind::kCancellation,
       "x"},
      {cancel + R"("params":{"requestId":3,"requestId":true}})", Kind::kOther, nullptr},
      {R"({"id":5,"method":"m","params":{)" + meta + R"(,"x":{"y":{}}},"z":{"w":{}}})",
       Kind::kPerRequestCall, 5},
      {R"({"id":5,"method":"m","params":{)" + meta + R"(,"params":{}})", Kind::kOther, nullptr},
      {R"({"id":5,"method":"m","params":{"x":)" + meta + "}}", Kind::kOther, nullptr},
      {cancel + R"("params":{"requestId":3,"deep":)" + deep + "}}", Kind::kOther, nullptr},
      {R"({"id":3,"method":"m","params":{)" + meta + "}}\0"s, Kind::kOther, nullptr},
  };
  for (const auto& [line, kind, id] : cases) {
    SCOPED_TRACE(line.substr(0, 120));
    const HeldMessage held = held_message(line);
    EXPECT_EQ(held.kind, kind);
    EXPECT_EQ(held.id, id);
  }
}

// The session's side of the held lines: told each line as the loop cuts it, asked of each in
// turn whether it is handed on.
TEST(HeldLinesTest, ACancellationDropsTheNearestEarlierQueuedRequestOrCountsForTheRunningLine) {
  const auto request = [](const json& id) {
    return json{
        {"id", id}, {"method", "tools/list"}, {"params", {{"_meta", test::per_request_meta()}}}}
        .dump();
  };
  HeldRequests held;
  for (const std::string& line :
       {request(1), request(2), request(2), test::cancel_line(2), test::cancel_line(7),
        test::cancel_line(9), "not json"s, request(7)}) {
    note_held_line(held, line);
  }
  // 7 came before its request, 9 names none: both count for the running line only.
  EXPECT_TRUE(cancels_running_line(held, 7));
  EXPECT_TRUE(cancels_running_line(held, 9));
  EXPECT_FALSE(cancels_running_line(held, 2));
  EXPECT_FALSE(cancels_running_line(held, "9"));
  std::vector<bool> handed_on;
  for (int line = 0; line < 8; ++line) handed_on.push_back(hand_on_held_line(held));
  EXPECT_EQ(handed_on, (std::vector<bool>{true, true, false, true, true, true, true, true}));
  EXPECT_FALSE(cancels_running_line(held, 9)) << "a held line's turn starts afresh";
  EXPECT_TRUE(held.requests.empty());
}

}  // namespace
}  // namespace lanternfold::agents
