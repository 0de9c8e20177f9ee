#include "bridge/line_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace lanternfold::agents {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// A line buffer grown past this is given back once its line is answered, so that one huge
// line does not keep its memory for the rest of the run.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

// Memory for handling one line. The JSON library's teardown of a large array or object
// allocates (a work list of about one value per element), inside a destructor, where a failure
// ends the process. So a line is handled only when the memory its values may take, built and
// torn down, is there at the start; and room for the teardown is set aside meanwhile, given to
// an allocation that fails while an exception unwinds. A value starts only at a comma, a
// bracket or a brace, so those bytes bound the values a line can make.
constexpr std::size_t kSparePerValue = 32;  // the teardown's work list, while it grows
constexpr std::size_t kNeedPerValue = 160;  // built (map nodes, vector growth) and torn down
constexpr std::size_t kNeedPerByte = 3;     // the lexer's copy of a string, the value's own
constexpr std::size_t kSpareFloor = 256 * 1024;
constexpr std::size_t kUnprobedNeed = 4 * 1024 * 1024;  // too little to be worth a probe

// The room set aside while a line is handled, until on_exhaustion gives it back. One loop
// runs at a time, and the new-handler it works through is process-wide anyway.
void* g_spare = nullptr;

// The new-handler while a line is handled. An allocation that fails while an exception
// unwinds (the teardown) gets the spare room and is tried again; any other failure throws as
// usual, so that the handling stops and unwinds.
void on_exhaustion() {
  if (g_spare != nullptr && std::uncaught_exceptions() > 0) {
    ::operator delete(std::exchange(g_spare, nullptr));
    return;
  }
  throw std::bad_alloc();
}

std::size_t times(std::size_t count, std::size_t factor) {
  return count > std::numeric_limits<std::size_t>::max() / factor
             ? std::numeric_limits<std::size_t>::max()
             : count * factor;
}

std::size_t plus(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

// While it lives, room is set aside for tearing down what handling `line` builds, and
// on_exhaustion is the new-handler. `held()` is false when the memory the line may need is not
// there: such a line cannot be handled.
class LineMemory {
 public:
  explicit LineMemory(std::string_view line) {
    std::size_t values = 1;
    for (const char byte : line) values += byte == ',' || byte == '[' || byte == '{';
    const std::size_t spare = std::max(kSpareFloor, times(values, kSparePerValue));
    const std::size_t need = plus(times(values, kNeedPerValue), times(line.size(), kNeedPerByte));
    if (need > kUnprobedNeed) {
      // Asked for and given back at once: untouched, it costs address space, not memory.
      void* probe = ::operator new(plus(need, spare), std::nothrow);
      if (probe == nullptr) return;
      ::operator delete(probe);
    }
    g_spare = ::operator new(spare, std::nothrow);
    if (g_spare == nullptr) return;
    previous_ = std::set_new_handler(on_exhaustion);
    held_ = true;
  }
  LineMemory(const LineMemory&) = delete;
  LineMemory& operator=(const LineMemory&) = delete;
  ~LineMemory() {
    if (!held_) return;
    std::set_new_handler(previous_);
    ::operator delete(std::exchange(g_spare, nullptr));
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::new_handler previous_ = nullptr;
};

// Waits until `fd` is ready for `events`. False when poll itself fails.
bool wait_until_ready(const LineIo& io, int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    if (io.poll(&entry, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// How many bytes of `bytes` went out; fewer than all when a write failed for good.
std::size_t write_out(const LineIo& io, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = io.write(io.output, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_until_ready(io, io.output, POLLOUT)) {
      continue;
    }
    break;  // EPIPE, EIO, ENOSPC, or a write that took nothing
  }
  return done;
}

// Frames the bytes read into lines and answers each. A line that arrives in one read is
// answered straight from the read buffer; only a line spread over reads is copied. Once a
// line's handler looks at the input, the rest of that read and everything read after it is held
// (copied) until the held lines are answered.
class Framer {
 public:
  Framer(const LineIo& io, const LineHandler& handle, std::string_view unhandled,
         const HeldLines& held_lines)
      : io_(io), handle_(handle), held_lines_(held_lines) {
    // With its line feed, made before any line: it leaves in one write and needs no memory
    // when memory has run out.
    if (!unhandled.empty()) unhandled_.append(unhandled).push_back('\n');
    input_.look = [this] { return look(); };
  }

  void take(std::string_view bytes) {
    unread_ = bytes;
    while (!holding_) {
      const std::size_t end = unread_.find('\n');
      if (end == std::string_view::npos) {
        hold(unread_);
        unread_ = {};
        return;
      }
      const std::string_view line = unread_.substr(0, end);
      unread_.remove_prefix(end + 1);
      end_line(line);
    }
    unread_ = {};  // a look took it over
    answer_held();
  }

  // The input ended: a last line without its line feed still counts, and so does what its
  // call may still have read.
  void finish() {
    if (discarding_ || !pending_.empty()) end_line({});
    if (holding_) {
      answer_held();
      finish();
    }
  }

  // How the input ended while a line was handled, when it did.
  std::optional<LoopEnd> ended() const { return ended_; }

 private:
  void end_line(std::string_view tail) {
    if (!discarding_ && pending_.empty()) {
      answer(tail);
      return;
    }
    hold(tail);
    if (discarding_) {
      discarding_ = false;
      send(unhandled_);
      return;
    }
    answer(pending_);
    if (pending_.capacity() > kKeptCapacity) {
      std::string().swap(pending_);
    } else {
      pending_.clear();
    }
  }

  // Keeps the start of a line until its end arrives. When memory runs out, what was kept is
  // given back and the rest of the line is skipped.
  void hold(std::string_view part) {
    if (discarding_ || part.empty()) return;
    try {
      pending_.append(part);
    } catch (const std::bad_alloc&) {
      std::string().swap(pending_);
      discarding_ = true;
    }
  }

  void answer(std::string_view line) {
    std::optional<std::string> reply;
    try {
      const LineMemory memory(line);
      if (!memory.held()) throw std::bad_alloc();
      reply = handle_(line, input_);
      if (!reply) return;
      reply->push_back('\n');
    } catch (const std::bad_alloc&) {
      if (!reply) {
        send(unhandled_);
        return;
      }
      // The reply is whole but has no room for its line feed: send them one after the other.
      if (send(*reply)) send("\n");
      return;
    }
    send(*reply);
  }

  // False when the text did not go out whole. A reply cut off part-way gets a line feed, so
  // that the replies after it are still lines of their own.
  bool send(std::string_view text) {
    const std::size_t done = write_out(io_, text);
    if (done == text.size()) return true;
    if (done > 0) write_out(io_, "\n");
    return false;
  }

  // -- The input while a line is handled ----------------------------------------------------

  // The look lent to the handler: the input read as far as it is ready, and the descriptor to
  // wait on for more. Never throws: what cannot be held for want of memory is not read.
  int look() {
    if (!holding_) {
      try {
        held_.append(unread_);
      } catch (const std::bad_alloc&) {
        return -1;  // the rest stays in the read buffer, served as ever
      }
      unread_ = {};
      holding_ = true;
      tell_held_lines();
    }
    if (is_watched()) read_ready();
    return is_watched() ? io_.input : -1;
  }

  bool is_watched() const {
    return !ended_ && !starved_ && held_.size() - front_ < kHeldInputBytes;
  }

  // One read of what the input has ready, appended to the held bytes; nothing when it has
  // nothing yet.
  void read_ready() {
    pollfd entry{io_.input, POLLIN, 0};
    if (io_.poll(&entry, 1, 0) <= 0) return;  // nothing yet, or interrupted: the next look
    const std::size_t old = held_.size();
    const std::size_t room = std::min(kReadSize, kHeldInputBytes - (old - front_));
    try {
      held_.resize(old + room);
    } catch (const std::bad_alloc&) {
      starved_ = true;  // out of the wait until the held lines are answered, instead of spinning
      return;
    }
    const ssize_t got = io_.read(io_.input, held_.data() + old, room);
    held_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) {
      tell_held_lines();
    } else if (got == 0) {
      ended_ = LoopEnd::kEndOfInput;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      ended_ = LoopEnd::kReadError;
    }
  }

  // Tells every held line completed since the last call.
  void tell_held_lines() {
    for (;;) {
      const std::size_t from = static_cast<std::size_t>(told_to_ - held_at_);
      const std::size_t end = held_.find('\n', from);
      if (end == std::string::npos) return;
      told_to_ = held_at_ + end + 1;
      if (held_lines_.cut) held_lines_.cut(std::string_view(held_).substr(from, end - from));
    }
  }

  // Answers the held lines in order, then goes back to framing reads as they come: what is
  // left is the start of a line whose end has not arrived.
  void answer_held() {
    for (;;) {
      const std::size_t end = held_.find('\n', front_);
      if (end == std::string::npos) break;
      std::string line;
      bool whole = true;
      try {
        line.assign(held_, front_, end - front_);
      } catch (const std::bad_alloc&) {
        whole = false;
      }
      front_ = end + 1;
      give_back_answered();
      if (held_lines_.hand_on && !held_lines_.hand_on()) continue;
      if (whole) {
        answer(line);
      } else {
        send(unhandled_);  // as for any line too large for the memory there is
      }
    }
    hold(std::string_view(held_).substr(front_));
    std::string().swap(held_);
    held_at_ = told_to_ = front_ = 0;
    holding_ = false;
    starved_ = false;
  }

  // Moves the held bytes not yet answered to the front once the answered ones are the larger
  // part, so that the held input stays within its bound.
  void give_back_answered() {
    if (front_ < kReadSize || front_ < held_.size() / 2) return;
    held_.erase(0, front_);  // never allocates
    held_at_ += front_;
    front_ = 0;
  }

  const LineIo& io_;
  const LineHandler& handle_;
  const HeldLines& held_lines_;
  std::string unhandled_;
  std::string pending_;
  bool discarding_ = false;

  LineInput input_;
  std::string_view unread_;  // the rest of the current read, not framed yet
  bool holding_ = false;     // a look took over the framing: bytes go to held_
  bool starved_ = false;     // no memory to hold more: the input is not read meanwhile
  std::string held_;         // held bytes; held_[front_] is the first not yet answered
  std::size_t front_ = 0;
  std::uint64_t held_at_ = 0;  // the position of held_[0] in all that was held
  std::uint64_t told_to_ = 0;  // the position of the first held line not yet told
  std::optional<LoopEnd> ended_;
};

}  // namespace

LineIo standard_line_io() {
  LineIo io;
  io.input = STDIN_FILENO;
  io.output = STDOUT_FILENO;
  io.read = ::read;
  io.write = ::write;
  io.poll = ::poll;
  return io;
}

LoopEnd run_line_loop(const LineIo& io, const LineHandler& handle, std::string_view unhandled,
                      const HeldLines& held) {
  Framer framer(io, handle, unhandled, held);
  const std::unique_ptr<char[]> buffer(new char[kReadSize]);
  for (;;) {
    const ssize_t got = io.read(io.input, buffer.get(), kReadSize);
    if (got > 0) {
      framer.take(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
      if (const std::optional<LoopEnd> ended = framer.ended()) {
        framer.finish();
        return *ended;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A non-blocking input with nothing in it yet has not ended.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_until_ready(io, io.input, POLLIN)) {
      continue;
    }
    framer.finish();
    return got == 0 ? LoopEnd::kEndOfInput : LoopEnd::kReadError;
  }
}

}  // namespace lanternfold::agents
