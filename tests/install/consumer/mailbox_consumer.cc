// Plays the workspace application against an installed bridge, with nothing but the installed
// mailbox package: announces the workspace, is refused a link in place of the inbox (caught as
// platform::FolderRefused), starts the bridge with HOME set, sends it initialize and a
// list_matters call, claims the request the bridge forwards, answers it, and checks that the
// bridge's reply carries the answer. Exits 0 when all of that held.
//
// Usage: mailbox_consumer <lanternfold-bridge> <empty HOME folder>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Every installed header, by its path below the prefix's include folder.
#include <lanternfold/agents/mailbox.h>
#include <lanternfold/agents/records.h>
#include <lanternfold/platform/directory_handle.h>
#include <lanternfold/platform/errors.h>
#include <lanternfold/platform/folder_rules.h>
#include <lanternfold/platform/unique_fd.h>

namespace {

namespace agents = lanternfold::agents;
namespace platform = lanternfold::platform;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr char kMatterName[] = "Installed Package Matter";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "mailbox_consumer: " << what << std::endl;
  std::exit(1);
}

struct Bridge {
  pid_t pid = -1;
  int input = -1;   // the bridge's standard input
  int output = -1;  // the bridge's standard output
};

Bridge start_bridge(const char* path) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) fail("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[0]);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::close(from_child[1]);
    ::setenv("LANTERNFOLD_KEY", kKey, 1);
    ::execl(path, path, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

void send_line(const Bridge& bridge, const json& message) {
  const std::string line = message.dump() + "\n";
  if (::write(bridge.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    fail("cannot write to the bridge");
}

// Serves the mailbox while waiting for the bridge's reply with the given id.
json serve_until_reply(const Bridge& bridge, int id, bool& served) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string pending;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& request_id : agents::waiting_request_ids()) {
      std::optional<agents::AiAppRequest> request = agents::take_request(request_id);
      if (!request) continue;
      if (request->tool != "list_matters") fail("forwarded the tool " + request->tool);
      if (request->key != kKey) fail("forwarded another connection key");
      agents::AiAppAnswer answer;
      answer.request_id = request->id;
      answer.text = std::string("Lanternfold shares 1 Matter with this app:\n- m1: ") + kMatterName;
      answer.data = {{"matters", json::array({{{"id", "m1"}, {"name", kMatterName}}})}};
      agents::leave_answer(answer);
      served = true;
    }
    pollfd ready = {bridge.output, POLLIN, 0};
    if (::poll(&ready, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(bridge.output, buffer, sizeof buffer);
      if (got <= 0) fail("the bridge closed its output before replying");
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        json message = json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (message.value("id", -1) == id) return message;
      }
    }
  }
  fail("no reply from the bridge within 15 s");
}

// A link in place of the inbox is refused by type, naming why; the link is removed after.
void expect_linked_inbox_refused(const fs::path& home) {
  const fs::path elsewhere = home / "elsewhere";
  std::error_code error;
  fs::create_directory(elsewhere, error);
  fs::create_directory_symlink(elsewhere, agents::inbox_directory(), error);
  if (error) fail("cannot put a link in place of the inbox: " + error.message());
  try {
    agents::waiting_request_ids();
    fail("a link in place of the inbox was used");
  } catch (const platform::FolderRefused& refused) {
    if (std::strstr(refused.what(), "it is a link") == nullptr)
      fail(std::string("the refusal does not say why: ") + refused.what());
  } catch (const std::exception& other) {
    fail(std::string("a link in place of the inbox threw something else: ") + other.what());
  }
  fs::remove(agents::inbox_directory(), error);
  if (error) fail("cannot remove the link in place of the inbox: " + error.message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: mailbox_consumer <lanternfold-bridge> <empty HOME folder>");
  ::signal(SIGPIPE, SIG_IGN);
  // The mailbox and the bridge both find the mailbox from HOME.
  if (::setenv("HOME", argv[2], 1) != 0) fail("cannot set HOME");
  agents::say_workspace_open();
  expect_linked_inbox_refused(argv[2]);

  const Bridge bridge = start_bridge(argv[1]);
  send_line(bridge, {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "initialize"},
                     {"params",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "mailbox-consumer"}, {"version", "1"}}}}}});
  send_line(bridge, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  send_line(bridge, {{"jsonrpc", "2.0"},
                     {"id", 2},
                     {"method", "tools/call"},
                     {"params", {{"name", "list_matters"}, {"arguments", json::object()}}}});

  bool served = false;
  const json reply = serve_until_reply(bridge, 2, served);
  if (!served) fail("the bridge replied without forwarding the call: " + reply.dump());
  const json& result = reply.value("result", json::object());
  if (result.value("isError", true)) fail("the call failed: " + reply.dump());
  if (result.value("/structuredContent/matters/0/name"_json_pointer, std::string()) != kMatterName)
    fail("the reply does not carry the answer: " + reply.dump());

  ::close(bridge.input);
  int status = 0;
  if (::waitpid(bridge.pid, &status, 0) != bridge.pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    fail("the bridge did not exit with status 0 when its input ended");
  agents::say_workspace_closed();
  std::cout << "mailbox_consumer: the installed bridge's call was served through the installed "
               "mailbox package"
            << std::endl;
  return 0;
}
