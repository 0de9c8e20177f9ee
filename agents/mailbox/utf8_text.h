// Telling well-formed UTF-8 from bytes that only look like text: keys, paths and client texts
// arrive as raw bytes, and a request file or a terminal line must not carry broken ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lanternfold::agents {

// The first step through `text`: the length of the UTF-8 character it starts with
// (`is_character`), or else of the ill-formed start to skip (at least one byte: the maximal
// subpart, so that a cut sequence counts once). Empty text gives a step of length 0.
struct Utf8Step {
  std::size_t length = 0;
  bool is_character = false;
};
Utf8Step first_utf8_step(std::string_view text) noexcept;

// True when every byte of `text` belongs to a well-formed UTF-8 character.
bool is_utf8(std::string_view text) noexcept;

// `text` with each ill-formed part replaced by U+FFFD and everything else kept byte for byte.
std::string with_replacement_characters(std::string_view text);

// `text` as a terminal may show it: every C0 control, DEL, C1 control (U+0080 to U+009F),
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), byte of
// ill-formed UTF-8 and backslash written as an escape (\x1b, \u202e, \\), the rest as it is.
std::string printable_text(std::string_view text);

// At most `limit` bytes of `text`, cut back to the start of a character, so that valid UTF-8
// stays valid: replies and mailbox files refuse to be written otherwise.
std::string utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace lanternfold::agents
