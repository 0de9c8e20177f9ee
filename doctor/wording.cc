/*
 * Turns what the doctor found into short pieces of text for its messages, each function building a
 * fresh string and keeping no state of its own. The user lookups copy out of getpwuid's entry at
 * once, since a later call may overwrite it.
 */
#include "doctor/wording.h"

#include <pwd.h>

#include <cstdio>

#include "agents/mailbox/utf8_text.h"

namespace lanternfold::doctor {
namespace {

constexpr std::size_t kQuotedLimit = 200;

}  // namespace

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// `it's` becomes 'it'"'"'s': the quoted run closes, a double-quoted ' follows, and a new run
// opens.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";  // no backslash, which the report would show escaped
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::size_t characters_in(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const agents::Utf8Step step = agents::first_utf8_step(text);
    text.remove_prefix(step.length);
    ++count;
  }
  return count;
}

std::string cut(const std::string& text) {
  // Exactly 200 bytes stay whole; the dots come on top of the limit.
  if (text.size() <= kQuotedLimit) return text;
  return agents::utf8_prefix(text, kQuotedLimit) + "...";
}

std::string user_name(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

std::optional<std::string> home_of(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return std::string(entry->pw_dir);
}

std::string mode_text(mode_t mode) {
  // The mask drops the file type, so 0100644 gives "0644" and four digits plus the terminator fit.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace lanternfold::doctor
