// lanternfold-claim-cost [WAITING...]: the workspace side's cost per claim as the inbox grows.
// For each count (1, 100 and 10,000 unless given), a fresh HOME gets that many waiting requests;
// then one listing of the inbox is timed, and claiming and answering up to 100 of them, as a
// workspace's round does. Prints one line per count: the listing's time in all and per waiting
// request, and the median time of one claim and of one answer, in microseconds.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"

namespace {

namespace agents = lanternfold::agents;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double microseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

int measure(std::size_t waiting) {
  char folder[] = "/tmp/lanternfold-claim-cost-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("HOME", folder, 1);
  const std::optional<agents::Mailbox> mailbox = agents::open_mailbox(agents::MailboxUse::make);
  agents::say_workspace_open(*mailbox);
  for (std::size_t i = 0; i < waiting; ++i) {
    agents::AiAppRequest request;
    request.id = agents::new_request_id();
    request.key = "bench-key";
    request.tool = "get_agent";
    request.arguments = {{"agentId", "agt-hs-deadlines"}};
    request.sent_at = agents::timestamp_of(0);
    agents::leave_request(*mailbox, request);
  }
  const auto listed_at = Clock::now();
  const std::vector<std::string> ids = agents::waiting_request_ids(*mailbox);
  const double listing = microseconds_since(listed_at);
  std::vector<double> claims;
  std::vector<double> answers;
  for (std::size_t i = 0; i < ids.size() && i < 100; ++i) {
    const auto claimed_at = Clock::now();
    const std::optional<agents::AiAppRequest> request = agents::take_request(*mailbox, ids[i]);
    claims.push_back(microseconds_since(claimed_at));
    if (!request) return 1;
    const auto answered_at = Clock::now();
    agents::leave_answer(*mailbox, agents::AiAppAnswer{request->id, false, "done", nullptr});
    answers.push_back(microseconds_since(answered_at));
  }
  std::printf(
      "{\"waiting\": %zu, \"listing_us\": %.0f, \"listing_us_per_request\": %.2f, "
      "\"claim_us_p50\": %.0f, \"answer_us_p50\": %.0f}\n",
      waiting, listing, listing / static_cast<double>(std::max<std::size_t>(waiting, 1)),
      median(claims), median(answers));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return ids.size() == waiting ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {1, 100, 10'000};
  if (argc > 1) {
    counts.clear();
    for (int i = 1; i < argc; ++i) counts.push_back(std::stoul(argv[i]));
  }
  for (const std::size_t count : counts) {
    if (measure(count) != 0) {
      std::fprintf(stderr, "lanternfold-claim-cost: the run with %zu waiting failed\n", count);
      return 1;
    }
  }
  return 0;
}
