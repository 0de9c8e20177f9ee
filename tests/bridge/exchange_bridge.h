// What the exchange tests share: one real bridge process spoken to in JSON-RPC lines, while
// the test plays the workspace application on the same mailbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "tests/support/kit.h"

namespace lanternfold::agents::exchange {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

inline constexpr const char* kNoKey =
    "This Lanternfold connection has no key. In Lanternfold, choose the firm's name, then AI "
    "apps, and copy this app's setup.";
inline constexpr const char* kNotOpen =
    "Lanternfold is not open on this computer. Open it, then ask again.";
inline constexpr const char* kNothingAsked =
    "Lanternfold did not answer in time, so nothing was asked of it. Ask again in a moment.";

// Longer than the bridge's 20-second wait, with room for a loaded machine.
inline constexpr seconds kPastTheWait{60};

// One bridge process, spoken to in JSON-RPC lines.
class Bridge {
 public:
  Bridge(const fs::path& home, std::optional<std::string> key)
      : process_(test::start_bridge(environment(home, key))) {}

  pid_t pid() const { return process_.pid(); }

  void send(const json& message) { process_.send(message.dump() + "\n"); }

  // The next reply line, parsed; nothing when none came in time or the output ended.
  std::optional<json> reply(seconds timeout = seconds(10)) {
    const std::optional<std::string> line = process_.read_line(timeout);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

  // Ends the input and returns the exit status.
  int finish() { return process_.finish().status; }

 private:
  static test::Environment environment(const fs::path& home,
                                       const std::optional<std::string>& key) {
    test::Environment result = {{"HOME", home.string()}};
    if (key) result["LANTERNFOLD_KEY"] = *key;
    return result;
  }

  test::ChildProcess process_;
};

inline json tool_call(int id, const std::string& tool, const json& arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", tool}, {"arguments", arguments}}}};
}

// The text and the error flag of a tool-call reply.
inline void expect_tool_text(const std::optional<json>& reply, const std::string& text,
                             bool is_error) {
  ASSERT_TRUE(reply.has_value()) << "no reply from the bridge";
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  const json& result = (*reply)["result"];
  EXPECT_EQ(result["content"], json::array({{{"type", "text"}, {"text", text}}}));
  EXPECT_EQ(result["isError"], is_error);
}

// The id of the first request that turns up in the inbox, or nothing after ten seconds.
inline std::optional<std::string> first_waiting_request() {
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::vector<std::string> ids = waiting_request_ids(); !ids.empty()) return ids.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

class ExchangeTest : public test::HomeTest {
 protected:
  fs::path inbox() const { return home_.inbox(); }
  fs::path outbox() const { return home_.outbox(); }
};

}  // namespace lanternfold::agents::exchange
