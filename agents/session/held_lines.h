// The lines held while a call of MCP 2026-07-28 waits, as the session reads them: queued
// requests that a later cancellation drops, and cancellations that name the waiting call.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lanternfold::agents {

// What a held line is to cancellation: a request of MCP 2026-07-28 with its id, a
// notifications/cancelled with the id in its params.requestId (a string or an integer), or
// anything else (every line that is not JSON too). Reads a line of any size in memory bounded by
// its longest string; may throw std::bad_alloc.
struct HeldMessage {
  enum class Kind { kOther, kPerRequestCall, kCancellation };
  Kind kind = Kind::kOther;
  nlohmann::json id;
};
HeldMessage held_message(std::string_view line);

// The held requests of MCP 2026-07-28 not yet handed on, and the cancellations held since the
// running line began that named none of them.
struct HeldRequests {
  struct Request {
    std::uint64_t line = 0;  // its place among the held lines
    nlohmann::json id;
    bool dropped = false;
  };
  std::uint64_t cut = 0;     // held lines taken in so far
  std::uint64_t handed = 0;  // held lines whose turn came so far
  std::deque<Request> requests;
  std::vector<nlohmann::json> cancellations;
};

// Takes in the next held line: a request is queued; a cancellation drops the nearest earlier
// queued request with its id, or else is kept for the running line. A line there is no memory
// to read is only held.
void note_held_line(HeldRequests& held, std::string_view line) noexcept;

// The next held line's turn: false when a cancellation dropped it.
bool hand_on_held_line(HeldRequests& held) noexcept;

// True when a cancellation kept for the running line names `id`.
bool cancels_running_line(const HeldRequests& held, const nlohmann::json& id);

}  // namespace lanternfold::agents
