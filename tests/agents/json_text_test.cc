/*
 * Checks that parse_json_text refuses a raw NUL after, between or inside values, yet takes its
 * escaped form within a string.
 */
#include "agents/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternfold::agents {
namespace {

using namespace std::string_literals;

TEST(ParseJsonText, ARawNulByteAnywhereRefusesTheText) {
  // The s suffix keeps what follows each \0; without it the first text would shrink to valid JSON.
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
  EXPECT_EQ((*escaped)["id"], "a\0b"s);
}

}  // namespace
}  // namespace lanternfold::agents
