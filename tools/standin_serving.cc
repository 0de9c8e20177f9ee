#include "tools/standin_serving.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/records.h"
#include "agents/mailbox/utf8_text.h"
#include "platform/folder_watch.h"
#include "platform/unique_fd.h"
#include "tools/standin_answers.h"

namespace lanternfold::standin {

namespace {

namespace fs = std::filesystem;
using agents::AiAppAnswer;
using agents::AiAppRequest;

// Bridges count the workspace as open for 45 seconds after each announcement.
constexpr std::chrono::seconds kAnnounceInterval{10};
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::seconds kCleanupInterval{30};
constexpr std::chrono::seconds kMaxLeftoverAge{120};
// File systems stamp times from a clock that can lag by a tick, and some tick in whole
// seconds: an entry landing just after a listing may carry the folder's old time.
constexpr std::chrono::seconds kTimeStampGrain{2};
constexpr std::size_t kMaxKeyFileBytes = 4096;
// How long a bridge waits for an answer: an answer written later is never collected.
constexpr std::chrono::seconds kAnswerUseful{20};

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) {
  stop_requested = 1;
}

// The key in `path`, without the line end an editor adds; what went wrong otherwise.
std::optional<std::string> read_key_file(const std::string& path, std::string& key) {
  platform::UniqueFd file;
  do {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!file && errno == EINTR);  // an interrupted open changes nothing
  if (!file) return "Cannot open the key file " + path + ": " + std::strerror(errno) + ".";
  key.clear();
  char buffer[1024];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return "Cannot read the key file " + path + ": " + std::strerror(errno) + ".";
    }
    if (count == 0) break;
    key.append(buffer, static_cast<std::size_t>(count));
    if (key.size() > kMaxKeyFileBytes) return "The key file " + path + " is too large.";
  }
  while (!key.empty() &&
         (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
    key.pop_back();
  }
  if (key.empty()) return "The key file " + path + " holds no key.";
  return std::nullopt;
}

// Takes the option at argv[i], and its value when it has one (moving `i` on to it). Nothing
// when it was taken; an empty text for help; otherwise what to tell the user.
std::optional<std::string> take_option(int argc, char** argv, int& i, Options& options,
                                       std::optional<std::string>& key_file) {
  const std::string_view option = argv[i];
  if (option == "--verbose") {
    options.verbose = true;
    return std::nullopt;
  }
  if (option == "--help" || option == "-h") return std::string();
  if (option == "--key") {
    return std::string(
        "--key is not taken: every user could read the key in the process list. Give it with "
        "--key-file FILE or LANTERNFOLD_KEY.");
  }
  if (option != "--sample" && option != "--key-file" && option != "--home") {
    return "Unknown option " + agents::printable_text(option) + ".";
  }
  if (i + 1 == argc) return std::string(option) + " needs a value.";
  const std::string value = argv[++i];
  if (option == "--sample") options.sample = value;
  if (option == "--key-file") key_file = value;
  if (option == "--home") options.home = value;
  return std::nullopt;
}

// An answer whose writing failed: a claimed request is done once, so its answer is written
// again at the next rounds instead, for as long as its bridge may still wait for it.
struct UnsentAnswer {
  AiAppAnswer answer;
  std::chrono::steady_clock::time_point until;
};

// Writes the unsent answers again, keeping those that fail once more and are not too late.
void leave_unsent_answers(std::vector<UnsentAnswer>& unsent) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(unsent, [now](const UnsentAnswer& left) { return now >= left.until; });
  for (auto at = unsent.begin(); at != unsent.end();) {
    agents::leave_answer(at->answer);  // a failure leaves it, and the rest, for the next round
    at = unsent.erase(at);
  }
}

// Answers every request in the inbox, and says so on standard error when asked to.
void serve_waiting_requests(Workspace& workspace, const Options& options,
                            std::vector<UnsentAnswer>& unsent) {
  // One walk to the mailbox for the whole round, not one for every step of every request.
  const std::optional<agents::Mailbox> mailbox = agents::open_mailbox(agents::MailboxUse::look);
  if (!mailbox) return;
  for (const std::string& id : agents::waiting_request_ids(*mailbox)) {
    std::optional<AiAppRequest> request = agents::take_request(*mailbox, id);
    if (!request) continue;
    AiAppAnswer answer = answer_request(workspace, *request, options.key);
    if (options.verbose) {
      const std::string text = answer.text.substr(0, answer.text.find('\n'));
      std::cerr << agents::printable_text(request->tool) << " "
                << agents::printable_text(agents::json_text(request->arguments)) << " from "
                << (request->client_name.empty() ? "(unnamed client)"
                                                 : agents::printable_text(request->client_name))
                << (answer.is_refused ? " -> refused: " : " -> ") << agents::printable_text(text)
                << std::endl;
    }
    try {
      agents::leave_answer(*mailbox, answer);
    } catch (...) {
      unsent.push_back(UnsentAnswer{answer, std::chrono::steady_clock::now() + kAnswerUseful});
      throw;
    }
  }
}

// Lists the inbox only when it may hold a request not seen before, so that names that can
// never be requests do not keep the stand-in busy; at the latest at every announcement.
void serve_when_inbox_changed(Workspace& workspace, const Options& options, InboxState& inbox,
                              bool look_anyway, std::vector<UnsentAnswer>& unsent) {
  const fs::path folder = agents::inbox_directory();
  if (!look_anyway && inbox_unchanged(inbox, folder)) return;
  inbox = InboxState{};
  const fs::file_time_type listed_at = fs::file_time_type::clock::now();
  serve_waiting_requests(workspace, options, unsent);
  inbox = inbox_state(folder, listed_at);
}

// The one place that decides how the stand-in waits for new requests: until one lands in the
// inbox, and at the latest for `interval`, so that announcing and clearing up keep their times.
// The watch lives as long as the process (HOME is settled before the first wait); an inbox
// that does not exist yet is watched from the first wait after a bridge made it.
void wait_for_requests(std::chrono::milliseconds interval) {
  static platform::FolderWatch inbox = platform::watch_folder(agents::inbox_directory());
  platform::wait_for_change(inbox, interval);
}

// Reports a failure of the serving loop once, not on every round it repeats in.
void report_failure(const std::string& what, std::string& last_reported) {
  if (what == last_reported) return;
  last_reported = what;
  std::cerr << "lanternfold-workspace-standin: " << what << std::endl;
}

}  // namespace

std::optional<std::string> parse_options(int argc, char** argv, Options& options) {
  std::optional<std::string> key_file;
  for (int i = 1; i < argc; ++i) {
    if (std::optional<std::string> problem = take_option(argc, argv, i, options, key_file)) {
      return problem;
    }
  }
  if (key_file) return read_key_file(*key_file, options.key);
  const char* key = std::getenv("LANTERNFOLD_KEY");
  options.key = key != nullptr ? key : "";
  if (options.key.empty()) {
    return std::string("Give the connection key with --key-file FILE or LANTERNFOLD_KEY.");
  }
  return std::nullopt;
}

InboxState inbox_state(const fs::path& inbox, fs::file_time_type listed_at) {
  InboxState state;
  struct stat status {};
  std::error_code error;
  if (::stat(inbox.c_str(), &status) != 0) return state;
  state.modified = fs::last_write_time(inbox, error);
  if (error) return state;
  state.device = status.st_dev;
  state.inode = status.st_ino;
  state.settled = listed_at - state.modified > kTimeStampGrain;
  return state;
}

bool inbox_unchanged(const InboxState& last, const fs::path& inbox) {
  if (!last.settled) return false;
  struct stat status {};
  std::error_code error;
  if (::stat(inbox.c_str(), &status) != 0) return false;
  const fs::file_time_type modified = fs::last_write_time(inbox, error);
  return !error && status.st_dev == last.device && status.st_ino == last.inode &&
         modified == last.modified;
}

void install_signal_handlers() {
  // sigemptyset is a macro on some systems, so it is called unqualified.
  struct sigaction stop = {};
  stop.sa_handler = request_stop;
  if (sigemptyset(&stop.sa_mask) != 0 || ::sigaction(SIGINT, &stop, nullptr) != 0 ||
      ::sigaction(SIGTERM, &stop, nullptr) != 0) {
    throw std::runtime_error(std::string("Cannot handle signals: ") + std::strerror(errno));
  }
  // A reader of the ready line that went away must not end the stand-in.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  if (sigemptyset(&ignore.sa_mask) != 0 || ::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    throw std::runtime_error(std::string("Cannot ignore SIGPIPE: ") + std::strerror(errno));
  }
}

int serve(const Options& options, Workspace& workspace) {
  agents::say_workspace_open();
  std::cout << "ready: serving " << counted(shared_matter_count(workspace), "shared Matter")
            << " and " << counted(visible_agent_count(workspace), "agent") << " through "
            << agents::ai_apps_directory().string() << std::endl;

  using Clock = std::chrono::steady_clock;
  Clock::time_point next_announce = Clock::now() + kAnnounceInterval;
  Clock::time_point next_cleanup = Clock::now();  // clears what an earlier run left at once
  InboxState inbox;
  std::vector<UnsentAnswer> unsent;
  std::string last_reported;
  while (stop_requested == 0) {
    try {
      const Clock::time_point now = Clock::now();
      const bool announce = now >= next_announce;
      if (announce) {
        agents::say_workspace_open();
        next_announce = now + kAnnounceInterval;
      }
      if (now >= next_cleanup) {
        agents::discard_stale_answers(kMaxLeftoverAge);
        next_cleanup = now + kCleanupInterval;
      }
      leave_unsent_answers(unsent);
      serve_when_inbox_changed(workspace, options, inbox, announce, unsent);
      last_reported.clear();
    } catch (const std::exception& error) {
      report_failure(error.what(), last_reported);
    }
    wait_for_requests(kPollInterval);
  }
  agents::say_workspace_closed();
  return 0;
}

}  // namespace lanternfold::standin
