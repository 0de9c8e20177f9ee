// The bridge's line layer on raw descriptors: standard input cut into lines, each reply written
// whole. Framing and writing live here; what a line means is the handler's business.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/line_input.h"

namespace lanternfold::agents {

// The descriptors and the system calls the loop uses, with read(2), write(2) and poll(2)
// signatures, so that a test can cut reads short, fill the output or refuse a write.
struct LineIo {
  int input = 0;
  int output = 1;
  std::function<ssize_t(int, void*, std::size_t)> read;
  std::function<ssize_t(int, const void*, std::size_t)> write;
  std::function<int(pollfd*, nfds_t, int)> poll;
};

// Standard input and output with the real system calls.
LineIo standard_line_io();

// The reply line (without its line feed) for one input line, or nothing. `input` is the input
// that keeps arriving meanwhile, for a call to watch. May throw std::bad_alloc, which the loop
// answers as a line it could not handle.
using LineHandler =
    std::function<std::optional<std::string>(std::string_view line, const LineInput& input)>;

// The most input held while one line is handled; past it the input is no longer read, and the
// pipe pushes back on the client until the line is done.
inline constexpr std::size_t kHeldInputBytes = 4 * 1024 * 1024;

// Why run_line_loop returned: its input ended, or reading it failed for good.
enum class LoopEnd { kEndOfInput, kReadError };

// Hands every line of io.input (cut at LF; a CR before it stays in the line; a last line
// without LF counts; no length limit) to `handle` and writes each reply and an LF to io.output.
// An interrupted read or write is repeated, an input or output that is not ready is waited
// for. A line too large to hold or to handle is skipped to its LF and answered with `unhandled`
// (a reply line without its line feed; nothing when empty). A write that fails drops that reply
// only. Returns at the end of input or at a read error.
//
// While a line is handled, its handler may look at the input (LineInput::look): the bytes read
// then are held after those already read, so that order and split lines are kept, and handled
// in order after the line, each told to `held` as it is cut and handed on only if `held` says
// so. Reading stops while kHeldInputBytes are held. The end of input or a read error met
// meanwhile only takes the input out of the looks: the loop returns once the held lines are
// handled. Neither of `held`'s members may throw.
LoopEnd run_line_loop(const LineIo& io, const LineHandler& handle, std::string_view unhandled = {},
                      const HeldLines& held = {});

}  // namespace lanternfold::agents
