// What the line loop lends while one line is handled: the input that keeps arriving, and word
// of each line held meanwhile. Bytes and lines only; what a line means is the handler's business.
#pragma once

#include <functional>
#include <string_view>

namespace lanternfold::agents {

// The input that keeps arriving while one line is handled. `look` reads what is ready without
// waiting, holds it for after the line and gives the descriptor to wait on for more, -1 for
// none. Empty when nothing is lent.
struct LineInput {
  std::function<int()> look;
};

// Told of the lines held while another is handled, and asked of each before it is handled. An
// empty member tells nothing, or hands every held line on.
struct HeldLines {
  // Each held line, without its line feed, once and in input order, as soon as it is whole.
  std::function<void(std::string_view line)> cut;
  // Asked of the held lines in the same order, each just before its turn: false drops it
  // unanswered.
  std::function<bool()> hand_on;
};

}  // namespace lanternfold::agents
