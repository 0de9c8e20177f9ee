// The doctor's words for what it found: quoting, names of users and modes, and the advice
// that several checks give.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lanternfold::doctor {

// After "or", the same as kCopySetup without its capital.
inline constexpr const char kOrCopySetup[] =
    "or in Lanternfold choose the firm's name, then AI apps, and copy this app's setup again";
inline constexpr const char kCopySetup[] =
    "In Lanternfold, choose the firm's name, then AI apps, and copy this app's setup again";
inline constexpr const char kAskManager[] = "ask whoever manages this computer";

// The doctor's own name, as it calls itself in reports and as an MCP client.
inline constexpr const char kProgramName[] = "lanternfold-doctor";

// The file name AI apps' setups name as their command.
inline constexpr const char kBridgeName[] = "lanternfold-bridge";

// `text` in double quotes, as the report quotes outside text.
std::string quoted(const std::string& text);

// For a shell command the user can paste: in single quotes, a single quote inside as '"'"'.
std::string shell_quoted(const std::string& text);

// The number of characters (code points, an ill-formed part counting as one) in `text`.
std::size_t characters_in(std::string_view text);

// At most 200 bytes of `text`, cut at a character's start, "..." after a cut.
std::string cut(const std::string& text);

// The user's name, or "uid N" when the user database has none.
std::string user_name(uid_t uid);

// The user's home folder as the user database has it, or nothing.
std::optional<std::string> home_of(uid_t uid);

// The permission bits as four octal digits, such as "0755".
std::string mode_text(mode_t mode);

}  // namespace lanternfold::doctor
