// The stand-in's serving loop: its options, how it watches the inbox, and what it prints.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/standin_sample.h"

namespace lanternfold::standin {

inline constexpr std::string_view kUsage =
    "Usage: lanternfold-workspace-standin [--sample FILE] [--key-file FILE] [--home DIR] "
    "[--verbose]\n"
    "Serves the sample Matters and agents of FILE to Lanternfold bridges through the mailbox\n"
    "under DIR (default: $HOME). The key is the one the bridges are started with, taken from\n"
    "the key file or else from LANTERNFOLD_KEY; never from the command line, where every user\n"
    "could read it. Stops on SIGINT or SIGTERM.\n";

struct Options {
  std::filesystem::path sample;
  std::string key;
  std::string home;
  bool verbose = false;
};

// Fills `options` from the command line, the key file and LANTERNFOLD_KEY. Nothing when the
// options are usable; an empty text when the user asked for help; otherwise what to tell the
// user. Never throws for what it is given.
std::optional<std::string> parse_options(int argc, char** argv, Options& options);

// What the serving loop knows of the inbox folder after listing it. `settled` says the
// listing saw everything the folder will hold until it changes: the folder's last change was
// old enough, at the listing, that no entry can have landed since with the same time stamp.
struct InboxState {
  bool settled = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::filesystem::file_time_type modified;
};

// The inbox's state for a listing that began at `listed_at`; not settled when the folder
// cannot be looked at or changed too shortly before.
InboxState inbox_state(const std::filesystem::path& inbox,
                       std::filesystem::file_time_type listed_at);

// True when `last` is settled and the folder is the same, unchanged: listing it again would
// only find the names that the last listing found and could not take.
bool inbox_unchanged(const InboxState& last, const std::filesystem::path& inbox);

// Makes SIGINT and SIGTERM end the serving loop, and ignores SIGPIPE. Throws
// std::runtime_error when the system refuses.
void install_signal_handlers();

// Announces the workspace as open, prints the ready line, answers requests until SIGINT or
// SIGTERM, then says the workspace is closed and returns 0. A failing round is reported once
// on standard error and the loop goes on.
int serve(const Options& options, Workspace& workspace);

}  // namespace lanternfold::standin
