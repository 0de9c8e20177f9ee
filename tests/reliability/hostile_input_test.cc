// The real bridge against hostile standard input: huge, deep, malformed and endless lines.
// Each gets its one reply (or none) and the bridge goes on answering (hostile_burst_test: its
// memory does not grow with the number of lines it has handled).
#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

using namespace std::string_literals;

// The id is null because a line that could not be parsed has no id to give back.
const std::string kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
// For lines that parse as JSON but carry an id of the wrong kind; the id is not repeated in the
// reply.
const std::string kBadId =
    R"({"error":{"code":-32600,"message":"A request id must be a string or an integer."},"id":null,"jsonrpc":"2.0"})";
// Sent after each hostile line. Its id is a string that no hostile line uses, so its reply cannot
// be mistaken for theirs.
const std::string kNextLine = R"({"jsonrpc":"2.0","id":"next","method":"ping"})";
const std::string kNextReply = R"({"id":"next","jsonrpc":"2.0","result":{}})";

constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;
// Counts opening brackets; nested() adds as many closing ones, so such a value is two million
// characters long.
constexpr std::size_t kDeep = 1'000'000;

// The id is put in as JSON text, so a string id brings its own quotes: pong("1") answers the
// number 1 and pong("\"x\"") the string x.
std::string pong(const std::string& id_text) {
  return R"({"id":)" + id_text + R"(,"jsonrpc":"2.0","result":{}})";
}

// The brackets balance, as in "[[[]]]" for 3, so depth is the one thing that can be wrong with the
// value.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The line is held without its newline, which the test adds. It is a std::string because some
// lines contain NUL bytes.
struct HostileLine {
  const char* what;
  std::string line;
  // Empty when the bridge owes no reply at all, as for a line of blanks.
  std::optional<std::string> reply;
};

// Literals with a NUL byte need the s suffix, which keeps their full length; without it the string
// would end at the first NUL. Ids are tried on both sides of the 64-bit limit:
// 18446744073709551615 is repeated exactly, and one more is refused as an id. With duplicate keys
// the last one counts, so that line is a ping with the id "x".
std::vector<HostileLine> hostile_lines() {
  const std::string big(kTenMegabytes, 'm');
  // An error reply repeats no more than the first 60 characters of an unknown method or tool name,
  // so ten megabytes in do not become ten megabytes out.
  const std::string sixty(60, 'm');
  return {
      {"10 MB of padding in params",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + big + R"("}})", pong("1")},
      {"10 MB id", R"({"jsonrpc":"2.0","id":")" + big + R"(","method":"ping"})",
       pong('"' + big + '"')},
      {"10 MB method", R"({"jsonrpc":"2.0","id":2,"method":")" + big + R"("})",
       R"({"error":{"code":-32601,"message":"Method not found: )" + sixty +
           R"("},"id":2,"jsonrpc":"2.0"})"},
      {"10 MB tool name",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + big + R"("}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: )" + sixty +
           R"("},"id":3,"jsonrpc":"2.0"})"},
      {"10 MB unterminated string", R"({"id":4,"method":")" + big, kParseError},
      {"10 MB of blanks", std::string(kTenMegabytes, ' ') + "\t\r", std::nullopt},
      // Values this deep are refused while parsing, before anything could copy or write them.
      {"id nested 1,000,000 deep",
       R"({"jsonrpc":"2.0","id":)" + nested(kDeep) + R"(,"method":"ping"})", kParseError},
      {"params nested 1,000,000 deep",
       R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"a":)" + nested(kDeep) + "}}",
       kParseError},
      {"arguments nested 1,000,000 deep",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_matters","arguments":{"a":)" +
           nested(kDeep) + "}}}",
       kParseError},
      {"invalid UTF-8 in a string", "{\"id\":7,\"method\":\"ping\",\"params\":{\"x\":\"\xff\"}}",
       kParseError},
      {"overlong UTF-8 in the method", "{\"id\":7,\"method\":\"\xc0\xafping\"}", kParseError},
      {"a cut UTF-8 sequence in the id", "{\"id\":\"\xe2\x82\",\"method\":\"ping\"}", kParseError},
      {"a NUL byte inside a string", "{\"id\":8,\"method\":\"pi\0ng\"}"s, kParseError},
      {"a NUL byte after the message", "{\"id\":8,\"method\":\"ping\"}\0"s, kParseError},
      {"a line of one NUL byte", "\0"s, kParseError},
      {"an escaped NUL in the method", R"({"id":9,"method":"pi\u0000ng"})",
       R"({"error":{"code":-32601,"message":"Method not found: pi\u0000ng"},"id":9,"jsonrpc":"2.0"})"},
      {"a byte-order mark in mid-line", "{\"id\":10,\xEF\xBB\xBF\"method\":\"ping\"}", kParseError},
      {"a byte-order mark at the start", "\xEF\xBB\xBF{\"id\":10,\"method\":\"ping\"}", pong("10")},
      {"an escaped lone high surrogate", R"({"id":"\ud800","method":"ping"})", kParseError},
      {"an escaped lone low surrogate", R"({"id":11,"method":"\udc00"})", kParseError},
      {"an escaped surrogate pair", R"({"id":"\ud83d\ude00","method":"ping"})",
       pong("\"\xF0\x9F\x98\x80\"")},
      {"1e400 as the id", R"({"id":1e400,"method":"ping"})", kParseError},
      {"1e400 in params", R"({"id":12,"method":"ping","params":{"x":1e400}})", kParseError},
      {"-0 as the id", R"({"id":-0,"method":"ping"})", pong("0")},
      {"-0.0 as the id", R"({"id":-0.0,"method":"ping"})", kBadId},
      {"the largest unsigned id", R"({"id":18446744073709551615,"method":"ping"})",
       pong("18446744073709551615")},
      {"an id one beyond 64 bits", R"({"id":18446744073709551616,"method":"ping"})", kBadId},
      {"duplicate keys", R"({"id":13,"id":"x","method":"tools/list","method":"ping"})",
       pong("\"x\"")},
  };
}

class HostileInput : public ::testing::Test {
 protected:
  // HOME points into a temporary folder, so the bridge does not meet the mailbox of the person
  // running the tests.
  ChildProcess start() const { return start_bridge({{"HOME", home_.path().string()}}); }

  // Made anew for each test, but shared by all the bridges that one test starts.
  TempDir home_;
};

TEST_F(HostileInput, EachLineGetsItsReplyAndTheNextLineIsAnswered) {
  std::vector<HostileLine> lines = hostile_lines();
  std::size_t passed = 0;
  for (const HostileLine& hostile : lines) {
    SCOPED_TRACE(hostile.what);
    // A new bridge for each line, so that what one line does to the process cannot affect the
    // result of the next.
    ChildProcess bridge = start();
    bridge.send(hostile.line + "\n" + kNextLine + "\n");
    // Reads as many replies as are owed. Should a line that is owed none get one, that reply is
    // read in place of the ping's and the comparison fails.
    std::vector<std::string> replies = bridge.read_lines(hostile.reply ? 2 : 1);
    std::vector<std::string> expected;
    if (hostile.reply) expected.push_back(*hostile.reply);
    expected.push_back(kNextReply);
    // Compared as booleans first: a failure must not print ten megabytes.
    bool as_expected = replies == expected;
    EXPECT_TRUE(as_expected) << "got " << replies.size() << " replies, first begins "
                             << (replies.empty() ? "" : replies[0].substr(0, 200));
    ChildEnding ending = bridge.finish();
    // Whatever the bridge wrote beyond the replies already read would turn up here, so an extra
    // reply is caught as well.
    EXPECT_EQ(ending.out, "");
    EXPECT_TRUE(ending.exited_cleanly());
    EXPECT_EQ(ending.err, "");
    // Counts for the summary only; the expectations above have already recorded a failure.
    if (as_expected && ending.out.empty() && ending.exited_cleanly()) ++passed;
  }
  std::cout << "hostile input: " << passed << " of " << lines.size()
            << " hostile lines answered as expected, the next line answered after each\n";
}

}  // namespace
}  // namespace lanternfold::test
