/*
 * Holds parse_json_text to strict JSON within a nesting limit, and json_text to compact output. A
 * table row that is accepted tests both, because the parsed value is written back and compared as
 * text. The other tests cover what the writer does after a failure or a very long text, and how
 * the reader treats NUL bytes.
 */
#include "agents/mailbox/json_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace lanternfold::agents {
namespace {

using namespace std::string_literals;

struct ParseCase {
  const char* label;
  std::string text;
  // Counts containers open at once: 7 needs 0 and [[1]] needs 2.
  std::size_t max_levels;
  std::optional<std::string> expected;  // the value's compact text; nothing when refused
};

TEST(ParseJsonText, AcceptsExactlyStrictTextsWithinTheLevelLimit) {
  const std::string bom = "\xEF\xBB\xBF";
  // A reader that called itself once per level could run out of stack on this, so the limit has to
  // stop it early.
  const std::string deep(100'000, '[');
  // Depth is what counts, not the number of containers: the siblings row has six, but never more
  // than two open. At the edge of the number range, 18446744073709551615 still fits an unsigned
  // 64-bit integer, while one more becomes a double and comes back rounded.
  const ParseCase cases[] = {
      {"a scalar takes no level", "7", 0, "7"},
      {"a container at the limit", "[[1]]", 2, "[[1]]"},
      {"a container past the limit", "[[[1]]]", 2, std::nullopt},
      {"objects count as arrays do", R"({"a":{"b":{}}})", 2, std::nullopt},
      {"objects within the limit", R"({"a":{"b":{}}})", 3, R"({"a":{"b":{}}})"},
      {"mixed levels", R"([{"a":[]}])", 3, R"([{"a":[]}])"},
      {"siblings do not add up", R"([[],{},[1],{"a":2},[]])", 2, R"([[],{},[1],{"a":2},[]])"},
      {"a deep branch after a closed one", "[[[]],[[[]]]]", 3, std::nullopt},
      {"too deep, then cut off", "[[[[", 2, std::nullopt},
      {"too deep, though replaced later", R"({"a":[[[]]],"a":1})", 2, std::nullopt},
      {"very deep", deep + std::string(100'000, ']'), 512, std::nullopt},
      {"a later duplicate member wins", R"({"a":1,"b":0,"a":[2]})", 16, R"({"a":[2],"b":0})"},
      {"a leading byte-order mark", bom + R"({"a":1})", 16, R"({"a":1})"},
      {"a byte-order mark after white space", " " + bom + "{}", 16, std::nullopt},
      {"a byte-order mark after the value", "{}" + bom, 16, std::nullopt},
      {"two byte-order marks", bom + bom + "{}", 16, std::nullopt},
      {"white space around the value", " \t\r\n[1] \n", 16, "[1]"},
      {"two values", "{} {}", 16, std::nullopt},
      {"something after the value", "[1]x", 16, std::nullopt},
      {"a block comment", "/* c */ 1", 16, std::nullopt},
      {"a line comment", "1 // c", 16, std::nullopt},
      {"no value", " ", 16, std::nullopt},
      {"a lone surrogate escape", R"(["\ud800"])", 16, std::nullopt},
      {"invalid UTF-8", "[\"\xFF\"]", 16, std::nullopt},
      {"a number beyond a double", "1e400", 16, std::nullopt},
      {"minus zero", "-0", 16, "0"},
      {"the largest unsigned integer", "18446744073709551615", 16, "18446744073709551615"},
      {"an integer beyond 64 bits", "18446744073709551616", 16, "1.8446744073709552e+19"},
  };
  for (const ParseCase& c : cases) {
    const std::optional<nlohmann::json> value = parse_json_text(c.text, c.max_levels);
    // Stops the test on a mismatch; past this point a value implies an expected text, so both can
    // be dereferenced below.
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.label;
    if (value) {
      EXPECT_EQ(json_text(*value), *c.expected) << c.label;
    }
  }
}

TEST(JsonText, InvalidUtf8ThrowsAndLeavesNothingForTheNextText) {
  // The bad byte is in the second member, so the text of the first may already be written when the
  // exception comes. The next call must not start with those leftovers.
  EXPECT_THROW(json_text(nlohmann::json{{"a", "ok"}, {"b", "\xFF"}}), nlohmann::json::type_error);
  EXPECT_EQ(json_text(nlohmann::json{{"id", 1}}), R"({"id":1})");
  // A text longer than what is kept between calls, then a short one.
  const std::string long_text(100'000, 'x');
  EXPECT_EQ(json_text(nlohmann::json(long_text)), "\"" + long_text + "\"");
  EXPECT_EQ(json_text(nlohmann::json::array({1.5, "é", nullptr})), R"([1.5,"é",null])");
}

TEST(ParseJsonText, ARawNulByteAnywhereRefusesTheText) {
  // In the first three texts a complete value comes before the NUL, so a reader that took it as
  // the end of the text would wrongly accept them.
  for (const std::string& text : {
           "{\"id\":1}\0"s,
           "{\"id\":1}\0{\"id\":2}"s,
           "{\"id\":1} \0 junk"s,
           "{\"id\":\"a\0b\"}"s,
           "\0"s,
       }) {
    EXPECT_FALSE(parse_json_text(text, 16).has_value()) << testing::PrintToString(text);
  }
  // The escaped form is an ordinary character of a string.
  std::optional<nlohmann::json> escaped = parse_json_text(R"({"id":"a\u0000b"})", 16);
  ASSERT_TRUE(escaped.has_value());
  // The suffix makes this three characters; as a plain literal it would compare as "a" alone.
  EXPECT_EQ((*escaped)["id"], "a\0b"s);
}

}  // namespace
}  // namespace lanternfold::agents
