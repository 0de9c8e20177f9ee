// Micro-benchmarks of the bridge's hot paths: one input line through the session and its
// steps, parsing a container of many members, a request turned into file text, a request file
// read back, and timestamp text.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/record_text.h"
#include "agents/mailbox/records.h"
#include "agents/session/mcp_session.h"

namespace {

namespace agents = lanternfold::agents;

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"Bench Desktop","version":"1.4.2"}}})";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
constexpr std::string_view kRefusedCall =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_agent",)"
    R"("arguments":{"agentId":12}}})";
constexpr std::string_view kCutOff = R"({"jsonrpc":"2.0","id":4,"method":"pi)";

// Every benchmarked line is answered by the session itself; a forwarded call would be a fault.
agents::AiAppAnswer no_forwarding(const std::string&, const nlohmann::json&,
                                  const agents::McpClient&, const agents::CallInput&) {
  throw std::logic_error("forwarded");
}

void handle_line(benchmark::State& state, std::string_view line) {
  agents::McpSession session(no_forwarding);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::string> reply = session.handle_line(line);
    bytes = reply ? reply->size() : 0;
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(handle_line, ping, kPing);
BENCHMARK_CAPTURE(handle_line, initialize, kInitialize);
BENCHMARK_CAPTURE(handle_line, tools_list, kToolsList);
BENCHMARK_CAPTURE(handle_line, tools_call_refused_by_check, kRefusedCall);
BENCHMARK_CAPTURE(handle_line, parse_error, kCutOff);

// The steps of one ping line, to see where its time goes: parsing the line, dispatching the
// parsed message to its reply, and writing the reply's text. handle_line/ping is their sum.
void ping_parse(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<nlohmann::json> message = agents::parse_json_text(kPing, 512);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(ping_parse);

void ping_dispatch(benchmark::State& state) {
  agents::McpSession session(no_forwarding);
  const nlohmann::json message = nlohmann::json::parse(kPing);
  for (auto _ : state) {
    std::optional<nlohmann::json> reply = session.handle(message);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(ping_dispatch);

void ping_serialise(benchmark::State& state) {
  agents::McpSession session(no_forwarding);
  const nlohmann::json reply = *session.handle(nlohmann::json::parse(kPing));
  for (auto _ : state) {
    std::string text = agents::json_text(reply);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(ping_serialise);

// One array of N empty objects, as one line: the time must grow in proportion to N (the
// figure for 160,000 about twice that for 80,000), however many members one container has.
void parse_many_members(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  std::string text = "[";
  for (std::size_t i = 0; i < members; ++i) text += i == 0 ? "{}" : ",{}";
  text += ']';
  for (auto _ : state) {
    std::optional<nlohmann::json> value = agents::parse_json_text(text, 512);
    if (!value) state.SkipWithError("the array was refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(parse_many_members)
    ->Arg(80'000)
    ->Arg(160'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// A draft_agent call as a client would send it, with the caller of a signed application.
agents::AiAppRequest sample_request(std::size_t instruction_bytes) {
  agents::AiAppRequest request;
  request.id = "0123456789abcdef0123456789abcdef";
  request.key = "lk_4f9a1c2e8b7d6e5f4a3b2c1d0e9f8a7b";
  request.tool = "draft_agent";
  request.arguments = {{"matterId", "mtr-harbourside"},
                       {"name", "Notice deadlines"},
                       {"instruction", std::string(instruction_bytes, 'w')},
                       {"kind", "deadlines"},
                       {"schedule", "weekly"},
                       {"time", "09:30"},
                       {"weekday", 1}};
  request.client_name = "Bench Desktop";
  request.client_version = "1.4.2";
  request.caller = {"/Applications/Bench Desktop.app", "Developer ID Application: Bench Inc.",
                    "AB12CD34EF", "com.example.bench-desktop", true};
  request.sent_at = "2025-06-01T09:30:00Z";
  return request;
}

void request_file_text(benchmark::State& state) {
  const agents::AiAppRequest request = sample_request(400);
  for (auto _ : state) {
    std::string text = agents::json_text(agents::request_to_json(request));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(request_file_text);

// The largest request file the workspace reads back: 64 KiB exactly.
std::string request_file_of_64_kib() {
  constexpr std::size_t kBytes = 65536;
  const std::size_t around = agents::json_text(agents::request_to_json(sample_request(0))).size();
  std::string text = agents::json_text(agents::request_to_json(sample_request(kBytes - around)));
  if (text.size() != kBytes) throw std::logic_error("the sample is not 64 KiB");
  return text;
}

void parsed_object_of_64_kib(benchmark::State& state) {
  const std::string text = request_file_of_64_kib();
  for (auto _ : state) {
    std::optional<nlohmann::json> value = agents::parsed_object(text);
    if (!value) state.SkipWithError("the request file was refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parsed_object_of_64_kib);

void seconds_of_timestamp(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<std::int64_t> seconds = agents::seconds_of("2025-06-01T09:30:00Z");
    benchmark::DoNotOptimize(seconds);
  }
}
BENCHMARK(seconds_of_timestamp);

}  // namespace

BENCHMARK_MAIN();
