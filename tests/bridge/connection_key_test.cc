// The connection key as the real bridge takes it from its environment: a key that a request
// cannot carry is no key, and the user is told how to get one.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents/mailbox/mailbox.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

constexpr const char* kNoKey =
    "This Lanternfold connection has no key. In Lanternfold, choose the firm's name, then AI "
    "apps, and copy this app's setup.";
constexpr const char* kNotOpen =
    "Lanternfold is not open on this computer. Open it, then ask again.";

class ConnectionKeyTest : public HomeTest {};

TEST_F(ConnectionKeyTest, AKeyThatIsNotUtf8IsNoKey) {
  // The workspace is open, so that only the key decides; nothing may land in the inbox.
  agents::say_workspace_open();
  struct Case {
    const char* what;
    std::optional<std::string> key;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"a byte that is never UTF-8", "key\xff"},
      {"a cut sequence", "key\xe2\x82"},
      {"an overlong slash", "key\xc0\xaf"},
      {"an encoded surrogate", "key\xed\xa0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Environment environment = {{"HOME", home_.path().string()}};
    if (c.key) environment["LANTERNFOLD_KEY"] = *c.key;
    ChildProcess bridge = start_bridge(environment);
    bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_matters"}})"
                "\n");
    const std::optional<std::string> reply = bridge.read_line();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(kNoKey), std::string::npos) << *reply;
    EXPECT_TRUE(entries_of(home_.inbox()).empty());
    const ChildEnding ending = bridge.finish();
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(ending.err, "");
  }
}

TEST_F(ConnectionKeyTest, AKeyBeyondAsciiThatIsUtf8IsAKey) {
  ChildProcess bridge = start_bridge(
      {{"HOME", home_.path().string()}, {"LANTERNFOLD_KEY", "cl\xc3\xa9-\xf0\x9f\x94\x91"}});
  bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_matters"}})"
              "\n");
  const std::optional<std::string> reply = bridge.read_line();
  ASSERT_TRUE(reply);
  // Past the key check: the workspace is not open in this HOME.
  EXPECT_NE(reply->find(kNotOpen), std::string::npos) << *reply;
  EXPECT_EQ(bridge.finish().status, 0);
}

}  // namespace
}  // namespace lanternfold::test
