// Many bridges at once against one stand-in: every bridge makes calls of every tool, one after
// another, while the others do the same; each call carries a mark of its own that its answer
// repeats. What must hold: every call answered with its own answer, none lost, none done twice
// (the stand-in's record of what it served against what the bridges were told), and the inbox,
// outbox and taken folders empty afterwards; also with a workspace that closes and reopens
// mid-run, and with bridges ended mid-call (their requests withdrawn, or once claimed answered
// into the outbox and cleared by the next clean-up).
//
// LANTERNFOLD_LOAD_BRIDGES and LANTERNFOLD_LOAD_CALLS set the number of bridges (8 here) and
// the calls each makes (150); scripts/reliability --full runs 64 bridges.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/mailbox/mailbox.h"
#include "tests/support/kit.h"

namespace lanternfold::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char kKey[] = "load-key";
constexpr const char kNotOpen[] = "Lanternfold is not open on this computer.";
constexpr const char kListMattersAnswer[] = "Lanternfold shares 2 Matters with this app:";

std::size_t from_environment(const char* name, std::size_t otherwise) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return otherwise;
  return static_cast<std::size_t>(std::stoul(value));
}

// The n-th call of a bridge: every tool in turn, each but list_matters naming the call's own
// mark, which the stand-in repeats in its answer (an agent or Matter it does not have).
struct Call {
  std::string tool;
  json arguments;
  std::string mark;  // empty for list_matters
};

Call call_for(std::size_t bridge, std::size_t n) {
  const std::string mark = "load-" + std::to_string(bridge) + "-" + std::to_string(n);
  switch (n % 6) {
    case 0:
      return {"list_matters", json::object(), ""};
    case 1:
      return {"get_agent", {{"agentId", mark}}, mark};
    case 2:
      return {"get_agent_run", {{"agentId", mark}}, mark};
    case 3:
      return {"pause_agent", {{"agentId", mark}}, mark};
    case 4:
      return {"list_agents", {{"matterId", mark}}, mark};
    default:
      return {"draft_agent", {{"matterId", mark}, {"name", "n"}, {"instruction", "i"}}, mark};
  }
}

std::string line_of(std::size_t id, const Call& call) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", call.tool}, {"arguments", call.arguments}}}}
             .dump() +
         "\n";
}

// One stand-in, its standard error drained by a thread of its own while it serves (its record
// of every request it answered is written there, and a full pipe would stall it).
class Workspace {
 public:
  explicit Workspace(const fs::path& home)
      : process_(start_standin({"--home", home.string(), "--verbose"}, kKey)) {
    ready_ = standin_became_ready(process_);
    drainer_ = std::thread([this] {
      while (!stop_) process_.read_line(milliseconds(50));
    });
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    if (drainer_.joinable()) close();
  }

  bool ready() const { return ready_; }

  // Ends it as the user quits it; what it wrote on standard error, and how it ended.
  ChildEnding close() {
    stop_ = true;
    drainer_.join();
    process_.signal(SIGTERM);
    return process_.finish();
  }

 private:
  ChildProcess process_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

// The marks (or, for list_matters, a count) in the stand-ins' records of what they served.
struct Served {
  std::map<std::string, int> marks;
  int list_matters = 0;
};

void add_served(const std::string& errors, Served& served) {
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" -> ") == std::string::npos) continue;
    const std::size_t at = line.find("\"load-");
    if (line.starts_with("list_matters ")) {
      ++served.list_matters;
    } else if (at != std::string::npos) {
      const std::size_t end = line.find('"', at + 1);
      ++served.marks[line.substr(at + 1, end - at - 1)];
    }
  }
}

struct Options {
  std::size_t bridges = 8;
  std::size_t calls = 250;
  bool reopen = false;    // the workspace closes and opens again a third of the way in
  std::size_t ended = 0;  // bridges ended with SIGTERM mid-call, half-way through their calls
};

struct Tally {
  std::mutex mutex;
  std::vector<std::string> problems;
  std::map<std::string, int> answered_marks;  // calls answered with their own mark
  int answered_list_matters = 0;
  int not_open = 0;
  std::set<std::string> ended_marks;  // the calls in flight when a bridge was ended
  std::vector<double> latencies_ms;

  void problem(std::string text) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (problems.size() < 20) problems.push_back(std::move(text));
  }
};

// One bridge's calls, one after another; the bridge is ended mid-call at `end_at` if set.
void drive_bridge(const fs::path& home, std::size_t index, const Options& options,
                  std::optional<std::size_t> end_at, const std::atomic<bool>& closed,
                  Tally& tally) {
  ChildProcess bridge = start_bridge({{"HOME", home.string()}, {"LANTERNFOLD_KEY", kKey}});
  for (std::size_t n = 0; n < options.calls; ++n) {
    const Call call = call_for(index, n);
    const bool was_closed = closed;
    const auto sent = Clock::now();
    bridge.send(line_of(n + 1, call));
    if (end_at && n == *end_at) {
      // Mid-call: after its request may have been left, perhaps claimed.
      std::this_thread::sleep_for(milliseconds(1));
      bridge.signal(SIGTERM);
      const ChildEnding ended = bridge.finish();
      const std::lock_guard<std::mutex> lock(tally.mutex);
      if (!call.mark.empty()) tally.ended_marks.insert(call.mark);
      // Ended mid-call, by the signal; or, had the answer come first, at the end of input.
      if (ended.status != 128 + SIGTERM && ended.status != 0) {
        tally.problems.push_back("bridge " + std::to_string(index) + " ended with " +
                                 std::to_string(ended.status));
      }
      return;
    }
    const std::optional<std::string> line = bridge.read_line();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (!line) {
      tally.problem("bridge " + std::to_string(index) + " gave no reply to call " +
                    std::to_string(n));
      return;
    }
    const json reply = json::parse(*line, nullptr, false);
    const std::string text =
        reply.is_discarded() ? "" : reply["result"]["content"][0].value("text", std::string());
    const bool own_id = !reply.is_discarded() && reply.value("id", 0) == static_cast<int>(n + 1);
    const std::lock_guard<std::mutex> lock(tally.mutex);
    tally.latencies_ms.push_back(ms);
    if (!own_id) {
      tally.problems.push_back("a reply for another call: " + *line);
    } else if (text.find(kNotOpen) != std::string::npos) {
      // True only while the workspace was closed, or closing, at the call.
      ++tally.not_open;
      if (!options.reopen || (!was_closed && !closed)) {
        tally.problems.push_back("told \"not open\" while it was open: " + call.tool);
      }
    } else if (call.mark.empty() ? text.starts_with(kListMattersAnswer)
                                 : text.find("\"" + call.mark + "\"") != std::string::npos) {
      if (call.mark.empty()) {
        ++tally.answered_list_matters;
      } else {
        ++tally.answered_marks[call.mark];
      }
    } else {
      tally.problems.push_back(call.tool + " " + call.mark + " answered with: " + text);
    }
  }
  const ChildEnding ended = bridge.finish();
  if (ended.status != 0) {
    tally.problem("bridge " + std::to_string(index) + " ended with " +
                  std::to_string(ended.status));
  }
}

double percentile(std::vector<double> values, double at) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

void run_load(const Options& options) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  Served served;
  std::optional<Workspace> workspace;
  workspace.emplace(home.path());
  ASSERT_TRUE(workspace->ready());

  Tally tally;
  std::atomic<bool> closed{false};
  std::vector<std::thread> bridges;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < options.bridges; ++i) {
    std::optional<std::size_t> end_at;
    if (i < options.ended) end_at = options.calls / 2;
    bridges.emplace_back(drive_bridge, home.path(), i, std::cref(options), end_at,
                         std::cref(closed), std::ref(tally));
  }
  if (options.reopen) {
    // A third of the way in, by the calls answered so far.
    const std::size_t third = options.bridges * options.calls / 3;
    while (true) {
      {
        const std::lock_guard<std::mutex> lock(tally.mutex);
        if (tally.latencies_ms.size() >= third || !tally.problems.empty()) break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    closed = true;
    add_served(workspace->close().err, served);
    workspace.reset();
    std::this_thread::sleep_for(milliseconds(200));  // calls meanwhile hear "not open"
    workspace.emplace(home.path());
    ASSERT_TRUE(workspace->ready());
    closed = false;
  }
  for (std::thread& bridge : bridges) bridge.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const ChildEnding last = workspace->close();
  add_served(last.err, served);
  EXPECT_EQ(last.status, 0) << last.err;

  for (const std::string& problem : tally.problems) ADD_FAILURE() << problem;
  // Served once each: what a bridge was told, and what an ended bridge's claimed call was.
  for (const auto& [mark, times] : served.marks) {
    EXPECT_EQ(times, 1) << mark << " was served " << times << " times";
    if (tally.answered_marks.count(mark) == 0) {
      EXPECT_TRUE(tally.ended_marks.count(mark) == 1)
          << mark << " was served, but its bridge was never told";
    }
  }
  for (const auto& [mark, times] : tally.answered_marks) {
    EXPECT_EQ(times, 1) << mark;
    EXPECT_EQ(served.marks.count(mark), 1u) << mark << " was told, but never served";
  }
  EXPECT_GE(served.list_matters, tally.answered_list_matters);
  EXPECT_LE(served.list_matters, tally.answered_list_matters + static_cast<int>(options.ended));

  // Nothing waits in the inbox; the outbox holds only the answers of ended bridges' calls, and
  // the next clean-up clears every folder.
  const fs::path root = agents::ai_apps_directory();
  EXPECT_TRUE(entries_of(root / "inbox").empty()) << entries_of(root / "inbox").front();
  EXPECT_LE(entries_of(root / "outbox").size(), options.ended);
  agents::discard_stale_answers(std::chrono::seconds(0));
  for (const char* folder : {"inbox", "outbox", "taken"}) {
    EXPECT_TRUE(entries_of(root / folder).empty()) << folder;
  }

  const std::size_t calls = tally.latencies_ms.size();
  std::cout << "load: " << options.bridges << " bridges, " << calls << " calls answered ("
            << tally.not_open << " while closed), " << served.marks.size() + served.list_matters
            << " served, " << options.ended << " bridges ended mid-call; "
            << static_cast<int>(static_cast<double>(calls) / seconds) << " calls/s, p50 "
            << percentile(tally.latencies_ms, 0.5) << " ms, p99 "
            << percentile(tally.latencies_ms, 0.99) << " ms" << std::endl;
}

Options from_the_environment() {
  Options options;
  options.bridges = from_environment("LANTERNFOLD_LOAD_BRIDGES", 8);
  options.calls = from_environment("LANTERNFOLD_LOAD_CALLS", 150);
  return options;
}

TEST(LoadTest, EveryCallOfManyBridgesGetsItsOwnAnswerOnce) {
  run_load(from_the_environment());
}

TEST(LoadTest, AWorkspaceThatClosesAndReopensMidRunLosesNothing) {
  Options options = from_the_environment();
  options.calls = std::max<std::size_t>(options.calls / 2, 12);
  options.reopen = true;
  run_load(options);
}

TEST(LoadTest, BridgesEndedMidCallLeaveNothingBehind) {
  Options options = from_the_environment();
  options.calls = std::max<std::size_t>(options.calls / 2, 12);
  options.ended = std::max<std::size_t>(options.bridges / 4, 1);
  run_load(options);
}

}  // namespace
}  // namespace lanternfold::test
