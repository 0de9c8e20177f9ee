#include "agents/mailbox/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lanternfold::agents {
namespace {

TEST(PrintableText, ControlsBidiControlsAndBrokenBytesAreEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // A backslash is doubled so that text already spelling \x1b in four characters stays distinct
  // from an escaped byte 0x1b: the first shows as \\x1b, the second as \x1b.
  const Case cases[] = {
      {"plain text", "get_agent {\"agentId\":\"a-1\"}", "get_agent {\"agentId\":\"a-1\"}"},
      {"letters beyond ASCII", "Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x81",
       "Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\x81"},
      {"an escape sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"line ends and DEL", "a\r\nb\x7f", "a\\x0d\\x0ab\\x7f"},
      {"a C1 control",
       "x\xc2\x9b"
       "31m",
       "x\\u009b31m"},
      {"the first character past the C1 controls", "\xc2\xa0", "\xc2\xa0"},
      {"a backslash", "C:\\x1b", "C:\\\\x1b"},
      {"a lone continuation byte", "\x80z", "\\x80z"},
      {"a cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"a right-to-left override", "abc\xe2\x80\xaetxt.exe", "abc\\u202etxt.exe"},
      {"the other bidirectional controls",
       "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
       "\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069"},
      {"neighbours of the bidirectional controls", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_text(c.text), c.shown);
  }
}

}  // namespace
}  // namespace lanternfold::agents
