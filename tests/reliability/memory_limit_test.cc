// The real bridge with a 64 MiB address space: lines it cannot hold, buffer or parse are
// answered as parse errors, a large line that fits is still served, and nothing is printed.
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

// Replies are compared as exact text, so key order and spacing matter. The id is null because a
// line that was not parsed gives no id to echo.
const std::string kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// Reserves the full size once, so millions of appends never regrow the string. Each piece keeps
// its trailing comma, so callers close the array with a last "1]".
std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Both arguments go in as raw JSON: "1" becomes the number 1, and params must already be valid.
// The newline ends the message.
std::string ping(const std::string& id, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":)" + params + "}\n";
}

std::string pong(const std::string& id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}

TEST(MemoryLimitTest, LinesTooLargeForTheMemoryAreParseErrorsAndServingGoesOn) {
  if (kBuiltWithSanitizers) {
    GTEST_SKIP() << "sanitizers reserve far more address space than the limit under test";
  }
  struct Line {
    const char* what;
    std::string text;
    std::string reply;
  };
  // The lines that fit come last, so their replies show that the bridge outlived the three
  // failures before them.
  const std::vector<Line> lines = {
      {"40 MB string: cannot be buffered",
       ping("1", R"({"pad":")" + std::string(40'000'000, 'm') + R"("})"), kParseError},
      {"6 MB array of 3 million numbers: cannot be parsed",
       ping("2", R"({"a":[)" + repeated("1,", 3'000'000) + "1]}"), kParseError},
      {"1.4 MB array of 700,000 numbers: parsed, but not torn down again",
       ping("3", R"({"a":[)" + repeated("1,", 700'000) + "1]}"), kParseError},
      {"6 MB string: fits", ping("4", R"({"pad":")" + std::string(6'000'000, 'm') + R"("})"),
       pong("4")},
      {"a ping", ping("5", "{}"), pong("5")},
  };
  TemporaryHome home;
  // The limit, 67,108,864 bytes, is given to the launcher, not to this process, which holds all
  // the large lines itself.
  ChildProcess bridge(
      LANTERNFOLD_TEST_LAUNCHER,
      {"--address-space", std::to_string(64 * 1024 * 1024), "--", LANTERNFOLD_BRIDGE_BINARY},
      {{"HOME", home.path().string()}});
  // Sending everything before reading is fine here because the five replies are short and cannot
  // fill the output pipe.
  for (const Line& line : lines) bridge.send(line.text);
  std::size_t as_expected = 0;
  // Replies are matched by position, since the three parse errors share a null id.
  for (const Line& line : lines) {
    SCOPED_TRACE(line.what);
    const std::optional<std::string> reply = bridge.read_line();
    ASSERT_TRUE(reply) << "the bridge stopped: " << bridge.standard_error();
    EXPECT_EQ(*reply, line.reply);
    as_expected += *reply == line.reply;
  }
  // An allocation failure that escaped the bridge would show here as a non-zero status or text on
  // standard error.
  const ChildEnding ending = bridge.finish();
  EXPECT_EQ(ending.err, "");
  EXPECT_EQ(ending.status, 0);
  std::cout << "hostile input: under a 64 MiB address-space limit " << as_expected << " of "
            << lines.size()
            << " lines answered as expected (3 too large: parse errors; a 6 MB line that "
               "fits and a ping: answered), nothing on standard error\n";
}

}  // namespace
}  // namespace lanternfold::test
