/*
 * Walks raw bytes one UTF-8 step at a time. first_utf8_step judges only the start of the text and
 * says how many bytes to consume; is_utf8, with_replacement_characters and printable_text drop
 * that many and ask again until nothing is left. Their loops end because a step on non-empty text
 * is at least one byte long. utf8_prefix does no validation and only looks backwards from its
 * limit for a character boundary.
 */
#include "agents/mailbox/utf8_text.h"

#include <cstdio>

namespace lanternfold::agents {
namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
  // Room for the longest escape, a backslash, u and four digits, plus the terminator;
  // is_shown_escaped picks no point above U+2069, so four digits suffice.
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

// The code point of a well-formed character of `length` bytes at the start of `text`.
unsigned code_point(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  if (length == 1) return byte(0);
  if (length == 2) return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
  // For example E2 80 AE gives 0x2000 | 0 | 0x2E, which is U+202E.
  if (length == 3) return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
  return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
         (byte(3) & 0x3Fu);
}

// C1 controls, which some terminals obey like escape sequences, and the controls that reorder
// text on screen, so that a name can show other than it is.
bool is_shown_escaped(unsigned point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

Utf8Step first_utf8_step(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  // Continuation bytes needed and the range allowed for the first of them, which excludes
  // overlong forms, surrogates and values above U+10FFFF.
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // A stray continuation byte, C0, C1 or anything above F4 matches no branch, so needed stays 0
  // and the step is one ill-formed byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t taken = 0;
  while (taken < needed && 1 + taken < text.size()) {
    const auto next = static_cast<unsigned char>(text[1 + taken]);
    // The byte that does not fit is left uncounted, so it starts the next step: E2 82 41 yields an
    // ill-formed step of 2, then the letter A.
    if (next < (taken == 0 ? low : 0x80) || next > (taken == 0 ? high : 0xBF)) break;
    ++taken;
  }
  return {1 + taken, needed > 0 && taken == needed};
}

bool is_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Step step = first_utf8_step(text);
    if (!step.is_character) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string with_replacement_characters(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess, since one bad byte grows to three.
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = first_utf8_step(text);
    if (step.is_character) {
      out.append(text.substr(0, step.length));
    } else {
      out.append(kReplacement);
    }
    text.remove_prefix(step.length);
  }
  return out;
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Step step = first_utf8_step(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    // Must come first, because code_point relies on a well-formed character.
    if (!step.is_character) {
      for (std::size_t at = 0; at < step.length; ++at) {
        append_escape(out, "\\x%02x", static_cast<unsigned char>(text[at]));
      }
    } else if (byte == '\\') {
      // Doubled so that a backslash in the input cannot be mistaken for the start of an escape.
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, "\\x%02x", byte);
    } else if (const unsigned point = code_point(text, step.length); is_shown_escaped(point)) {
      append_escape(out, "\\u%04x", point);
    } else {
      out.append(text.substr(0, step.length));
    }
    text.remove_prefix(step.length);
  }
  return out;
}

std::string utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte left out, in range because the text is longer than limit; while it
  // is a continuation byte, cutting there would split a character.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace lanternfold::agents
