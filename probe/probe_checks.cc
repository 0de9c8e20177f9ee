/*
 * Parses the probe's options, key and waits, gives up root where asked, and then exercises a
 * workspace's mailbox from the bridge's side, turning what it sees into a list of checks.
 * run_probe first settles whether the mailbox and open record are usable and returns early if not,
 * since later steps rest on them. It then sends requests through one Probe object, which follows
 * each exchange from inbox to outbox and collects those the caller records. After a final wait for
 * late effects, the judge functions read the collected exchanges together. Threads share the Probe
 * during the concurrent round, so its collected state sits behind a mutex.
 */
#include "probe/probe_checks.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "agents/mailbox/records.h"
#include "agents/mailbox/utf8_text.h"
#include "agents/session/caller_identity.h"
#include "platform/directory_handle.h"
#include "platform/errors.h"
#include "platform/staged_files.h"
#include "platform/unique_fd.h"

namespace lanternfold::probe {
namespace {

namespace fs = std::filesystem;
using agents::AiAppAnswer;
using agents::AiAppRequest;
using agents::Mailbox;
using platform::DirectoryHandle;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// This is a floor for the claim bound, not for --wait itself: "--wait 2" is accepted, watches for
// 2 s and still gives each request 5 s to be claimed. The closing note of run_probe also adds it
// to the record's greatest age when it suggests a longer wait.
constexpr int kShortestWait = 5;
constexpr int kLongestWait = 3600;
// Holds for the key file and for LANTERNFOLD_KEY alike, and is measured before trailing white
// space is cut from the file's text.
constexpr std::size_t kKeyFileLimit = 4096;
constexpr std::size_t kArgumentLimit = 4096;
constexpr std::size_t kTestWaitsLimit = 256;
// One bound for every name apply_test_waits takes, whatever its unit: milliseconds for the "-ms"
// names, seconds for open-age-s. It has seven digits, which is why the parser there accepts up to
// seven.
constexpr std::int64_t kLongestTestWait = 3'600'000;
// Counted in bytes, not characters. It also bounds the agent ids accepted from list_agents, so an
// id that is sent back in a request can be quoted whole in a message.
constexpr std::size_t kQuotedLimit = 200;
// Bridges asking at once, and how many agents of list_agents are asked about.
constexpr std::size_t kConcurrentBridges = 5;
// Two agents with two tools each fill four of the five concurrent requests, which leaves one plain
// listing request among them.
constexpr std::size_t kAgentsAsked = 2;
constexpr int kWithdrawalAttempts = 5;
// The stale request is dated this far back, well past any workspace's allowed age.
constexpr std::int64_t kStaleBySeconds = 600;
constexpr milliseconds kRecordLookInterval{50};
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Sections of docs/mailbox.md that the problems point to.
constexpr const char kLayoutSection[] = "Layout and modes";
constexpr const char kStagedSection[] = "File names and the staged sibling";
constexpr const char kOpenSection[] = "The open record";
constexpr const char kExchangeSection[] = "The exchange";
constexpr const char kTimeSection[] = "Time limits";
constexpr const char kSecuritySection[] = "Security rules and refusals";

std::string in_docs(const char* section) {
  return std::string("docs/mailbox.md, \"") + section + "\"";
}

std::string in_quotes(const std::string& text) {
  return "\"" + text + "\"";
}

// Keeps text that came from the workspace or the command line from flooding a message. Text of
// exactly 200 bytes passes unchanged; from 201 bytes on it is shortened and three dots are added,
// so the result can be slightly longer than the limit.
std::string cut(const std::string& text) {
  if (text.size() <= kQuotedLimit) return text;
  return agents::utf8_prefix(text, kQuotedLimit) + "...";
}

std::string mode_text(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so at most four octal digits remain and the buffer
  // suffices: 0100600 from a regular file prints as "0600".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "12 ms" below a second, else "1.5 s".
std::string time_text(Clock::duration duration) {
  const double ms = std::chrono::duration<double, std::milli>(duration).count();
  char text[32];
  // The unit is chosen from the unrounded value and the rounding comes after, so 999.6 ms prints
  // as "1000 ms" while exactly 1000 ms prints as "1.0 s".
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%.0f ms", ms);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
  }
  return text;
}

// Forms the plural by adding an "s", so it suits regular nouns alone; zero takes the plural too,
// as in "0 requests".
std::string counted(std::size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Wall-clock seconds, for values that other processes write or read, such as the open record's
// "at" and a request's sent_at. Spans measured inside the probe use the steady clock instead,
// which a change of the system time does not move.
std::int64_t now_in_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string record_name(const std::string& id) {
  return id + ".json";
}

// The exchange folder `name` as it stands: never made, never repaired, nothing when missing or
// refused (the mailbox check tells a refusal).
std::optional<DirectoryHandle> folder_of(const Mailbox& mailbox, const char* name) {
  platform::WalkRules rules;
  // The probe reports the modes the workspace left, so a look that repaired a folder would erase
  // the very evidence look_at_modes collects.
  rules.repair = false;
  try {
    return agents::ensure_private_directory(mailbox.root, name, agents::MailboxUse::look, rules);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A folder that cannot be opened counts as not holding the file, so false means "not seen there"
// and carries no reason.
bool present_in(const Mailbox& mailbox, const char* folder, const std::string& name) {
  const std::optional<DirectoryHandle> handle = folder_of(mailbox, folder);
  return handle && platform::status_at(*handle, name).has_value();
}

// -- The open record --------------------------------------------------------------------------

struct RecordSeen {
  // Tells three cases apart: no file (present is false), a file that does not read as an open
  // record (present, but record is empty), and a readable one. status serves the ownership test
  // and the inode comparison.
  bool present = false;
  std::optional<agents::WorkspaceOpenRecord> record;
  std::optional<struct stat> status;
};

RecordSeen look_at_record(const Mailbox& mailbox) {
  RecordSeen seen;
  seen.status = platform::status_at(mailbox.root, agents::kOpenRecordName);
  seen.present = seen.status.has_value();
  if (!seen.present) return seen;
  seen.record = agents::read_open_record(mailbox);
  return seen;
}

// Either sign is enough. The time has whole seconds, so two writes within one second share it, but
// a record renamed into place brings another inode: "at" 100 with inode 7 followed by "at" 100
// with inode 9 is a rewrite. A record that is missing or unreadable at this moment is no rewrite,
// and the caller looks again.
bool is_rewrite(const RecordSeen& first, const RecordSeen& now) {
  if (!now.record || !first.record) return false;
  return now.record->at != first.record->at ||
         (now.status && first.status && now.status->st_ino != first.status->st_ino);
}

// -- One bridge's exchange --------------------------------------------------------------------

// What one request went through, as the probe saw it from the bridge's side.
struct Exchange {
  std::string call;  // for messages: the tool and its argument
  AiAppRequest request;
  // Set once the request file is in place, and meaningful only while left is true. claimed_after
  // and answered_after count from here, so the time spent writing the request is not charged to
  // the workspace.
  Clock::time_point left_at;
  bool left = false;
  std::string leave_error;
  std::optional<Clock::duration> claimed_after;  // when its file had left the inbox
  bool withdrawn = false;                        // unclaimed at the bound; the probe withdrew it
  std::optional<AiAppAnswer> answer;
  // When the probe took the answer, not when the file was made; it can trail the real moment by a
  // look interval, or by much more when the last sweep in run_probe finds it.
  std::optional<Clock::duration> answered_after;
  std::optional<mode_t> answer_mode;  // the answer file's, as the workspace left it
  bool answer_not_own_file = false;   // not a regular file of the user's
  bool answer_unreadable = false;     // there, but not read by the answer reader
};

// The modes of the mailbox's folders and open record, as the workspace left them.
struct ModesSeen {
  std::vector<std::pair<std::string, mode_t>> modes;  // "name", mode
  std::vector<std::string> loose;                     // "name mode (expected)"
};

// An entry that does not exist is passed over, since its absence is no wrong mode. An inbox with
// mode 0755 adds "inbox 0755 (0700 expected)" to loose; a mode stricter than wanted is listed as
// well, because the comparison is for equality.
ModesSeen look_at_modes(const Mailbox& mailbox) {
  ModesSeen seen;
  const auto judge = [&seen](const std::string& name, const struct stat& status, mode_t wanted) {
    const mode_t mode = status.st_mode & 07777;
    seen.modes.emplace_back(name, mode);
    if (mode != wanted) {
      seen.loose.push_back(name + " " + mode_text(mode) + " (" + mode_text(wanted) + " expected)");
    }
  };
  struct stat root {};
  if (::fstat(mailbox.root.fd(), &root) == 0) judge("AI Apps", root, kFolderMode);
  for (const char* name : {"inbox", "outbox", "taken"}) {
    if (const std::optional<struct stat> status = platform::status_at(mailbox.root, name)) {
      judge(name, *status, kFolderMode);
    }
  }
  if (const std::optional<struct stat> status =
          platform::status_at(mailbox.root, agents::kOpenRecordName)) {
    judge(agents::kOpenRecordName, *status, kFileMode);
  }
  return seen;
}

// Makes requests and plays them through. exchange may run on several threads at once, as at_once
// does, because what they share and change is guarded by mutex_. The mailbox is held by reference
// and must outlive the object.
class Probe {
 public:
  Probe(const Mailbox& mailbox, std::string key, const ProbeTimes& times)
      : mailbox_(mailbox),
        key_(std::move(key)),
        times_(times),
        caller_(agents::identify_caller()) {}

  const ProbeTimes& times() const { return times_; }
  const Mailbox& mailbox() const { return mailbox_; }
  const agents::AiAppCaller& caller() const { return caller_; }

  // Builds a complete, well-formed request under a fresh id. The deviating requests in run_probe
  // start from this one and alter a single field, so that whatever the workspace does differently
  // can be put down to that field.
  AiAppRequest request(const std::string& tool, const nlohmann::json& arguments) const {
    AiAppRequest request;
    request.id = agents::new_request_id();
    request.key = key_;
    request.tool = tool;
    request.arguments = arguments;
    request.client_name = kProgram;
    request.client_version = "1.0.0";
    request.caller = caller_;
    request.sent_at = agents::timestamp_of(now_in_seconds());
    return request;
  }

  static std::string call_text(const AiAppRequest& request) {
    // An empty arguments object is left out, so list_matters shows as its bare name, while an
    // agent's call shows as get_agent {"agentId":"a1"}.
    if (request.arguments.empty()) return request.tool;
    return request.tool + " " + request.arguments.dump();
  }

  // Leaves the request as a bridge does and follows it to its end: claimed and answered,
  // withdrawn at the claim bound, or given up at the answer bound.
  Exchange exchange(AiAppRequest request, const Mailbox& mailbox) {
    Exchange exchange;
    // The text must be made before the next line moves the request away; afterwards its tool and
    // arguments can no longer be relied on.
    exchange.call = call_text(request);
    exchange.request = std::move(request);
    leave(exchange, mailbox);
    if (exchange.left) follow(exchange, mailbox);
    return exchange;
  }

  Exchange exchange(AiAppRequest request) { return exchange(std::move(request), mailbox_); }

  // A failure is kept in leave_error rather than thrown. That matters on the threads of at_once,
  // where an exception leaving the thread's function would end the whole process.
  void leave(Exchange& exchange, const Mailbox& mailbox) {
    try {
      agents::leave_request(mailbox, exchange.request);
      exchange.left_at = Clock::now();
      exchange.left = true;
    } catch (const std::exception& error) {
      exchange.leave_error = error.what();
    }
  }

  // Needs a request that was left, with left_at set. Each round looks at the inbox first, then at
  // the outbox, then at the bounds, and sleeps one look interval. It ends with withdrawn set, with
  // an answer, or with neither once the answer bound has passed; the caller tells these apart by
  // the fields.
  void follow(Exchange& exchange, const Mailbox& mailbox) {
    const std::string& id = exchange.request.id;
    const std::string name = record_name(id);
    agents::UnreadableAnswerFile unreadable;
    for (;;) {
      const Clock::duration spent = Clock::now() - exchange.left_at;
      if (!exchange.claimed_after) {
        // A claim is not announced anywhere; it shows as the request's file having left the inbox.
        // The measured time is therefore that of the first look that missed the file, up to about
        // one look interval late.
        if (!present_in(mailbox, "inbox", name)) {
          exchange.claimed_after = spent;
        } else if (spent >= times_.claim_bound) {
          // Withdrawing settles the race at the bound. When it succeeds the request is gone and no
          // answer is owed. When it fails the request is taken as claimed after all, and the loop
          // goes on waiting for its answer.
          if (agents::withdraw_request(mailbox, id, times_.withdraw_lock_wait)) {
            exchange.withdrawn = true;
            return;
          }
          // The clock is read again because the withdrawal may have waited for the lock. The
          // result lies past the claim bound, so judge_claims reports this request as claimed late
          // instead of as unclaimed.
          exchange.claimed_after = Clock::now() - exchange.left_at;
        }
      }
      // The look comes before the test of the answer bound, so an answer that landed during the
      // last sleep is still taken instead of being counted as missing.
      if (look_for_answer(exchange, mailbox, unreadable)) return;
      // An unclaimed request is withdrawn at the claim bound, even one that --wait made longer.
      if (spent >= times_.answer_bound && exchange.claimed_after) return;
      std::this_thread::sleep_for(times_.look_interval);
    }
  }

  // One look into the outbox as the bridge's answer reader makes it, noting first what the
  // workspace left there. True when the answer was taken.
  bool look_for_answer(Exchange& exchange, const Mailbox& mailbox,
                       agents::UnreadableAnswerFile& unreadable) {
    const std::string name = record_name(exchange.request.id);
    const std::optional<DirectoryHandle> outbox = folder_of(mailbox, "outbox");
    if (!outbox) return false;
    const std::optional<struct stat> status = platform::status_at(*outbox, name);
    if (!status) return false;
    // Noted at the first sight of the file and not overwritten later. It has to happen before
    // take_answer below, since the mode and ownership of the file are wanted as the workspace left
    // them.
    if (!exchange.answer_mode) {
      exchange.answer_mode = status->st_mode & 07777;
      exchange.answer_not_own_file = !platform::is_own_regular_file(*status);
      note_modes();
    }
    if (std::optional<AiAppAnswer> answer =
            agents::take_answer(mailbox, exchange.request.id, unreadable)) {
      exchange.answered_after = Clock::now() - exchange.left_at;
      // The workspace can claim and answer between this round's look into the inbox and its look
      // into the outbox. The answer then stands as proof of the claim, and its time is the closest
      // one known.
      if (!exchange.claimed_after) exchange.claimed_after = exchange.answered_after;
      exchange.answer = std::move(answer);
      return true;
    }
    // The flag stays set even if a later look succeeds. judge_answers consults it only for
    // exchanges without an answer, so a file that became readable in the end is not held against
    // the workspace.
    if (unreadable.size >= 0) exchange.answer_unreadable = true;
    return false;
  }

  // The modes as the workspace left them, before any bridge's look could repair a folder.
  void note_modes() {
    const std::lock_guard<std::mutex> hold(mutex_);
    // The first caller's view wins; later calls, also from other threads, leave it alone.
    // run_probe joins it with a second look at the end, so a loose mode that was corrected in
    // between is still told.
    if (!first_modes_) first_modes_ = look_at_modes(mailbox_);
  }

  // Exchanges are not recorded by exchange itself. What a caller does not pass here stays out of
  // judge_claims and judge_answers, which is how a deliberately withdrawn request avoids being
  // reported as unclaimed.
  void record(const Exchange& exchange) {
    const std::lock_guard<std::mutex> hold(mutex_);
    exchanges_.push_back(exchange);
  }

  // Returns a reference without taking the mutex, so it may be used only while no thread is
  // recording. run_probe calls it after the bridges' threads have been joined.
  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  const std::optional<ModesSeen>& first_modes() const { return first_modes_; }

 private:
  const Mailbox& mailbox_;
  std::string key_;
  ProbeTimes times_;
  agents::AiAppCaller caller_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
  std::optional<ModesSeen> first_modes_;
};

// -- Verdicts over every exchange -------------------------------------------------------------

void judge_claims(std::vector<Check>& checks, const std::vector<Exchange>& exchanges,
                  const ProbeTimes& times) {
  std::string unclaimed, late;
  Clock::duration slowest{};
  std::size_t claimed = 0;
  for (const Exchange& exchange : exchanges) {
    if (exchange.withdrawn) {
      if (unclaimed.empty()) unclaimed = exchange.call + " (" + exchange.request.id + ")";
      continue;
    }
    // What remains without a claim time here is a request that could not be left at all, which
    // says nothing about the workspace's speed.
    if (!exchange.claimed_after) continue;
    ++claimed;
    slowest = std::max(slowest, *exchange.claimed_after);
    if (*exchange.claimed_after > times.claim_bound && late.empty()) {
      late = exchange.call + " after " + time_text(*exchange.claimed_after);
    }
  }
  const std::string bound = time_text(times.claim_bound);
  if (!unclaimed.empty()) {
    checks.push_back({"request.claimed", Status::problem,
                      "The workspace left the request " + unclaimed + " in the inbox for " + bound +
                          "; the probe withdrew it. The contract expects every request claimed "
                          "with take_request as it lands (" +
                          in_docs(kExchangeSection) + ", step 4).",
                      "Watch the inbox (or poll it briefly), list waiting_request_ids() and "
                      "call take_request for each; give --wait SECONDS if the workspace is "
                      "merely slow here."});
    return;
  }
  if (!late.empty()) {
    checks.push_back({"request.claimed", Status::problem,
                      "The workspace claimed " + late + ", later than " + bound +
                          ". The contract expects a request claimed as it lands (" +
                          in_docs(kExchangeSection) + ", step 4).",
                      "Claim requests when the inbox changes, not on a slow timer."});
    return;
  }
  checks.push_back({"request.claimed", Status::ok,
                    counted(claimed, "request") + " claimed, the slowest after " +
                        time_text(slowest) + " (bound " + bound + ").",
                    ""});
}

void judge_answers(std::vector<Check>& checks, const std::vector<Exchange>& exchanges,
                   const ProbeTimes& times) {
  std::string missing, late, unreadable, not_own, wrong_id;
  std::vector<std::string> wrong_modes;
  std::size_t answered = 0;
  Clock::duration slowest{};
  for (const Exchange& exchange : exchanges) {
    if (exchange.withdrawn || !exchange.left) continue;
    const std::string which = exchange.call + " (" + exchange.request.id + ")";
    // Judged before the test for an answer, so a file whose content could not be read still has
    // its mode checked.
    if (exchange.answer_mode && *exchange.answer_mode != kFileMode) {
      wrong_modes.push_back(which + ": " + mode_text(*exchange.answer_mode));
    }
    if (exchange.answer_not_own_file && not_own.empty()) not_own = which;
    if (!exchange.answer) {
      if (exchange.answer_unreadable && unreadable.empty()) unreadable = which;
      // Missing means that nothing usable as evidence was found in the outbox. A file that was
      // there but unreadable, or not the user's own regular file, is told under answer.whole and
      // not twice.
      if (!exchange.answer_unreadable && !exchange.answer_not_own_file && missing.empty()) {
        missing = which;
      }
      continue;
    }
    ++answered;
    slowest = std::max(slowest, *exchange.answered_after);
    // follow gives up at about the answer bound, so clearly late answers reach this test through
    // the last sweep in run_probe. The time told is then that of the sweep, an upper limit for
    // when the answer came.
    if (*exchange.answered_after > times.answer_bound && late.empty()) {
      late = which + " after " + time_text(*exchange.answered_after);
    }
    if (exchange.answer->request_id != exchange.request.id && wrong_id.empty()) {
      wrong_id = which + ": its requestId is " + in_quotes(cut(exchange.answer->request_id));
    }
  }
  const std::string bound = time_text(times.answer_bound);
  if (!missing.empty()) {
    checks.push_back({"answer.arrived", Status::problem,
                      "The workspace claimed " + missing + " and left no answer within " + bound +
                          ". The contract expects exactly one answer for every claimed request, "
                          "a refusal included, within the bridges' " +
                          bound + " (" + in_docs(kExchangeSection) + ", step 5; " +
                          in_docs(kTimeSection) + ").",
                      "Answer every request take_request gave, with leave_answer, refusals too."});
  } else if (!late.empty()) {
    checks.push_back({"answer.arrived", Status::problem,
                      "The workspace answered " + late + ", later than the " + bound +
                          " a bridge waits; the AI app had been told it was not answered (" +
                          in_docs(kTimeSection) + ").",
                      "Answer within the wait; refuse at once what cannot be done in time."});
  } else {
    checks.push_back({"answer.arrived", Status::ok,
                      counted(answered, "answer") +
                          " in the outbox under their requests' ids, the "
                          "slowest after " +
                          time_text(slowest) + " (bound " + bound + ").",
                      ""});
  }
  if (!wrong_modes.empty()) {
    checks.push_back({"answer.mode", Status::problem,
                      "The workspace left " + std::to_string(wrong_modes.size()) + " of " +
                          counted(answered, "answer") + " with another mode than 0600, as " +
                          wrong_modes.front() +
                          ". The contract expects every file created exclusively with mode 0600 (" +
                          in_docs(kLayoutSection) + ").",
                      "Write answers with leave_answer, or create them 0600 explicitly, whatever "
                      "the umask."});
  } else if (answered > 0) {
    // Without any answer there is nothing to vouch for, so no check is added at all rather than an
    // empty success; the same condition guards answer.whole and answer.id.
    checks.push_back({"answer.mode", Status::ok, "Every answer file was 0600.", ""});
  }
  if (!not_own.empty() || !unreadable.empty()) {
    const std::string what =
        !not_own.empty()
            ? "The answer to " + not_own + " is not a regular file of the user's"
            : "The answer to " + unreadable + " is not one JSON object the answer reader takes";
    checks.push_back({"answer.whole", Status::problem,
                      what + ". The contract expects each record to come into being whole, as " +
                          "one JSON object, through a staged sibling (" + in_docs(kStagedSection) +
                          "; " + in_docs("The answer") + ").",
                      "Write answers with leave_answer, or stage, flush and rename them into "
                      "place yourself."});
  } else if (answered > 0) {
    checks.push_back(
        {"answer.whole", Status::ok, "Every answer was whole and read by the answer reader.", ""});
  }
  if (!wrong_id.empty()) {
    checks.push_back({"answer.id", Status::problem,
                      "The workspace answered " + wrong_id +
                          ". The contract expects requestId to be the request's id (" +
                          in_docs("The answer") + ").",
                      "Set the answer's requestId to the id of the request it answers."});
  } else if (answered > 0) {
    checks.push_back({"answer.id", Status::ok, "Every answer named the request it answers.", ""});
  }
}

bool is_listed_id(const nlohmann::json& value) {
  // The type test has to come first, because get<std::string> throws on a JSON value of another
  // type.
  return value.is_string() && !value.get<std::string>().empty() &&
         value.get<std::string>().size() <= kQuotedLimit;
}

// The ids of the agents an answer to list_agents lists, at most `limit`.
std::vector<std::string> listed_agents(const AiAppAnswer& answer, std::size_t limit) {
  // Whatever shape the workspace's data has, the result is just shorter: a refusal, a missing
  // "agents" or a non-array gives no ids, and entries without a usable id are stepped over without
  // counting towards the limit. run_probe then carries on with plain listing calls.
  std::vector<std::string> ids;
  if (answer.is_refused || !answer.data.is_object()) return ids;
  const auto agents = answer.data.find("agents");
  if (agents == answer.data.end() || !agents->is_array()) return ids;
  for (const nlohmann::json& agent : *agents) {
    if (ids.size() >= limit) break;
    if (!agent.is_object()) continue;
    const auto id = agent.find("id");
    if (id != agent.end() && is_listed_id(*id)) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// Searches the values at every depth for a string equal to the whole text; object keys are not
// looked at. For "a1", {"agent":{"id":"a1"}} matches, while {"a1":true} and {"id":"a10"} do not.
bool mentions(const nlohmann::json& value, const std::string& text) {
  if (value.is_string()) return value.get<std::string>() == text;
  if (value.is_object() || value.is_array()) {
    for (const nlohmann::json& item : value) {
      if (mentions(item, text)) return true;
    }
  }
  return false;
}

// What the workspace did with a request the contract leaves to it, in a sentence.
std::string outcome(const Exchange& exchange) {
  // The order matters, since each test relies on the ones before it: an exchange that was never
  // left has no answer either and would otherwise be described as claimed and unanswered.
  if (!exchange.left) return "the request could not be left (" + exchange.leave_error + ")";
  if (exchange.withdrawn) return "it did not claim it (the probe withdrew it)";
  if (!exchange.answer) return "it claimed it and left no answer";
  if (exchange.answer->is_refused) {
    return "it refused it: " + in_quotes(cut(exchange.answer->text));
  }
  return "it answered it as any other request (not refused)";
}

// -- The checks in order ----------------------------------------------------------------------

struct Withdrawal {
  std::string id;
  Clock::time_point at;
};

struct Unreadable {
  // Has three outcomes: error is set when the file could not be left, consumed_at when it
  // disappeared from the inbox in time, and neither when it stayed there for the whole claim
  // bound.
  std::string id;
  std::optional<Clock::time_point> consumed_at;
  std::string error;
};

// Writes `text` as `name` in `folder` as bridges write records (staged, flushed, renamed into
// place); with `locked`, the staged file's lock is taken first and kept, so that the record is
// never claimable until it is let go. Empty when not locked; throws what the steps throw.
platform::UniqueFd write_record(const DirectoryHandle& folder, const std::string& name,
                                const std::string& text, bool locked) {
  const std::string staged = platform::staged_sibling_name(folder, name);
  platform::UniqueFd file = platform::create_private_file_at(folder, staged);
  if (!file) throw std::runtime_error(std::strerror(errno));
  try {
    // The lock must be held before the rename makes the record visible, or the workspace could
    // claim it in the gap. It belongs to the open file and not to its name, so it stays in force
    // when the staged file takes its final name.
    if (locked && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      throw std::runtime_error(std::strerror(errno));
    }
    platform::write_file_durably(folder, staged, file.get(), text);
    platform::commit_staged_file(folder, staged, name);
  } catch (...) {
    platform::discard_staged_file(folder, staged);
    throw;
  }
  // The returned descriptor is the lock: while the caller keeps it the record stays locked, and
  // closing it lets go. Without locking nobody needs it, so it is closed here.
  if (!locked) file.reset();
  return file;
}

// Leaves a request locked from the start, as a withdrawing bridge holds it, lets it go and
// withdraws it. A request the workspace claimed in between is followed to its answer and
// another is tried.
std::optional<Withdrawal> withdraw_one(Probe& probe) {
  for (int attempt = 0; attempt < kWithdrawalAttempts; ++attempt) {
    Exchange exchange;
    exchange.request = probe.request("list_matters", nlohmann::json::object());
    exchange.call = Probe::call_text(exchange.request);
    const std::optional<DirectoryHandle> inbox = folder_of(probe.mailbox(), "inbox");
    if (!inbox) return std::nullopt;
    try {
      platform::UniqueFd lock =
          write_record(*inbox, record_name(exchange.request.id),
                       agents::json_text(agents::request_to_json(exchange.request)), true);
      // The request is written by write_record and not by leave, so the fields follow depends on
      // are filled in by hand in case the workspace wins the race.
      exchange.left_at = Clock::now();
      exchange.left = true;
      // The lock lives until the end of this block, so the hold is spent with the request visible
      // but locked. Closing it there frees the lock for withdraw_request, which opens the file
      // anew and would otherwise wait for the probe's own lock.
      std::this_thread::sleep_for(probe.times().lock_hold);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (agents::withdraw_request(probe.mailbox(), exchange.request.id,
                                 probe.times().withdraw_lock_wait)) {
      // This exchange is not recorded, because a request the probe took back on purpose must not
      // appear in the verdicts as one the workspace ignored. The id and time are enough to look
      // for a wrongful answer later.
      return Withdrawal{exchange.request.id, Clock::now()};
    }
    probe.follow(exchange, probe.mailbox());
    probe.record(exchange);
  }
  return std::nullopt;
}

// Leaves a request file that is no JSON, written as bridges write, and waits for it to go.
Unreadable leave_unreadable(Probe& probe) {
  Unreadable unreadable;
  unreadable.id = agents::new_request_id();
  const std::string name = record_name(unreadable.id);
  const std::optional<DirectoryHandle> inbox = folder_of(probe.mailbox(), "inbox");
  if (!inbox) {
    unreadable.error = "there is no inbox";
    return unreadable;
  }
  try {
    // The text opens like a request and carries the id of its file name, then breaks the JSON
    // syntax, so only a real parse finds it out. It is left unlocked and can be claimed at once.
    write_record(*inbox, name, "{\"id\": \"" + unreadable.id + "\", this is no JSON", false);
  } catch (const std::exception& error) {
    unreadable.error = error.what();
    return unreadable;
  }
  const Clock::time_point left_at = Clock::now();
  // Waits only for the file to leave the inbox. Whether an answer was given to it is decided at
  // the end of run_probe, after a further claim bound has passed.
  while (Clock::now() - left_at < probe.times().claim_bound) {
    if (!present_in(probe.mailbox(), "inbox", name)) {
      unreadable.consumed_at = Clock::now();
      return unreadable;
    }
    std::this_thread::sleep_for(probe.times().look_interval);
  }
  // Nothing of the probe's stays behind: removed as a withdrawing bridge removes its request.
  agents::withdraw_request(probe.mailbox(), unreadable.id, probe.times().withdraw_lock_wait);
  return unreadable;
}

// Several bridges at once, each its own process's mailbox as real bridges have.
std::vector<Exchange> at_once(Probe& probe, const std::vector<AiAppRequest>& requests,
                              const fs::path& home) {
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them; that is why no lock is needed here.
  std::vector<Exchange> exchanges(requests.size());
  // Counts one arrival per request. No bridge proceeds until all have opened their mailbox, so the
  // requests go out close together and slow folder look-ups do not spread them. A thread that
  // failed to arrive would leave the others waiting, hence the catch around the look-up.
  std::latch start(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> bridges;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    bridges.emplace_back([&, i] {
      platform::WalkRules rules;
      rules.repair = false;
      std::optional<Mailbox> own;
      try {
        own = agents::look_at_mailbox(home, rules);
      } catch (const std::exception&) {
      }
      start.arrive_and_wait();
      // A bridge that could not open a mailbox of its own uses the probe's, so its request is
      // still made and judged.
      exchanges[i] = probe.exchange(requests[i], own ? *own : probe.mailbox());
    });
  }
  // The threads refer to local variables of this function, so all of them must have ended before
  // it returns.
  for (std::thread& bridge : bridges) bridge.join();
  return exchanges;
}

void judge_concurrent(std::vector<Check>& checks, const std::vector<Exchange>& exchanges) {
  std::string wrong;
  std::size_t own = 0;
  for (const Exchange& exchange : exchanges) {
    // An absent answer is judge_answers' business; here only the answers that did come are checked
    // for having been mixed up.
    if (!exchange.answer) continue;
    const AiAppAnswer& answer = *exchange.answer;
    bool is_own = answer.request_id == exchange.request.id;
    const auto agent = exchange.request.arguments.find("agentId");
    // A matching id does not prove that the content belongs to the request. For calls about an
    // agent, a non-refused answer must also contain that agent's id: asked for "a1", data naming
    // just "a2" counts as another agent's. Refusals are exempt, as they need not repeat the id,
    // and listing calls are judged by request id alone.
    if (is_own && !answer.is_refused && agent != exchange.request.arguments.end() &&
        agent->is_string() && !mentions(answer.data, agent->get<std::string>())) {
      is_own = false;
    }
    if (is_own) {
      ++own;
    } else if (wrong.empty()) {
      wrong = exchange.call + " (" + exchange.request.id + ") got an answer for " +
              (answer.request_id != exchange.request.id ? in_quotes(cut(answer.request_id))
                                                        : std::string("another agent"));
    }
  }
  if (!wrong.empty()) {
    checks.push_back({"concurrent.own-answers", Status::problem,
                      "With " + std::to_string(exchanges.size()) + " bridges asking at once, " +
                          wrong +
                          ". The contract expects each request answered under its own "
                          "id with its own answer (" +
                          in_docs(kExchangeSection) + ", steps 4 and 5).",
                      "Keep each claimed request with its own answer; do not share state between "
                      "requests handled at once."});
    return;
  }
  checks.push_back({"concurrent.own-answers", Status::ok,
                    std::to_string(exchanges.size()) + " bridges asked at once; " +
                        std::to_string(own) + " got their own answers.",
                    ""});
}

}  // namespace

// Returns nothing on success, else a sentence for the usage error. Options read before the error
// stay set, so the caller must not use them after a failure. When an option is repeated, the last
// one counts.
std::optional<std::string> parse_arguments(const std::vector<std::string>& arguments,
                                           Options& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() > kArgumentLimit) return std::string("An argument is too long.");
    if (argument == "--json") {
      options.json = true;
      continue;
    }
    // Caught by name before the test for unknown options, so the user learns how to give a key and
    // the value that follows is never looked at or printed.
    if (argument == "--key") {
      return std::string(
          "--key is not taken: every user could read the key in the process list. Give it with "
          "--key-file FILE or LANTERNFOLD_KEY.");
    }
    if (argument != "--home" && argument != "--key-file" && argument != "--wait" &&
        argument != "--user") {
      return "Unknown option " + in_quotes(cut(argument)) + ".";
    }
    if (i + 1 >= arguments.size()) return argument + " needs a value.";
    // Takes the next argument whatever it looks like and moves the loop past it. In "--home
    // --json" the second word is the value, and it then fails for not starting with a slash.
    const std::string& value = arguments[++i];
    if (value.size() > kArgumentLimit) return argument + " is too long.";
    if (argument == "--home") {
      if (value.empty() || value[0] != '/') return std::string("--home needs a full path.");
      options.home = value;
    } else if (argument == "--key-file") {
      options.key_file = value;
    } else if (argument == "--user") {
      if (value.empty()) return std::string("--user needs a user name.");
      options.user = value;
    } else {
      // With at most four characters, all of them digits, stoi can neither throw nor overflow.
      // "20" and "007" are accepted; "0", "3601", "+5" and "5s" are refused.
      const bool digits =
          !value.empty() && value.size() <= 4 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const int seconds = digits ? std::stoi(value) : 0;
      if (!digits || seconds < 1 || seconds > kLongestWait) {
        return "--wait takes whole seconds from 1 to " + std::to_string(kLongestWait) + ".";
      }
      options.wait_seconds = seconds;
    }
  }
  return std::nullopt;
}

ProbeTimes times_for(const Options& options) {
  ProbeTimes times;
  if (options.wait_seconds) {
    const std::chrono::seconds wait{*options.wait_seconds};
    times.watch = wait;
    // The claim bound is raised by a long wait but not lowered below the floor: --wait 20 gives 20
    // s for both the watch and the claim, --wait 2 gives 2 s and 5 s. The answer bound is not
    // touched by this option.
    times.claim_bound = std::max<milliseconds>(std::chrono::seconds(kShortestWait), wait);
  }
  return times;
}

// Reads a list such as "claim-ms=200,watch-ms=1500". A returned text is the end of a sentence,
// which main starts with the variable's name. Since main calls it after times_for, a value given
// here replaces what --wait set. Items before a faulty one have already been applied.
std::optional<std::string> apply_test_waits(const std::string& text, ProbeTimes& times) {
  if (text.size() > kTestWaitsLimit) return std::string("is too long");
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) return "has no value in " + in_quotes(item);
    const std::string name = item.substr(0, equals), value = item.substr(equals + 1);
    const bool digits =
        !value.empty() && value.size() <= 7 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::int64_t number = digits ? std::stoll(value) : 0;
    // Anything that is not one to seven digits has become 0 above, so this single test refuses
    // malformed, zero and too large values alike.
    if (number < 1 || number > kLongestTestWait) return "has no usable value in " + in_quotes(item);
    if (name == "claim-ms") {
      times.claim_bound = milliseconds(number);
    } else if (name == "answer-ms") {
      times.answer_bound = milliseconds(number);
    } else if (name == "watch-ms") {
      times.watch = milliseconds(number);
    } else if (name == "hold-ms") {
      times.lock_hold = milliseconds(number);
    } else if (name == "open-age-s") {
      times.open_record_max_age = std::chrono::seconds(number);
    } else {
      return "names no wait in " + in_quotes(item);
    }
  }
  return std::nullopt;
}

std::optional<std::string> become_user(const std::string& name, Check& note,
                                       std::string& home_folder) {
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return "There is no user " + in_quotes(cut(name)) + ".";
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  // Copied now because the entry points into storage of the C library that later look-ups in the
  // user database, such as the one initgroups may make, can overwrite.
  const std::string user_name = entry->pw_name;
  home_folder = entry->pw_dir != nullptr ? entry->pw_dir : "";
  // Without root no identity can be changed, so --user is accepted only when it names the user
  // already running. note then stays empty, by which main sees that no change took place and does
  // not take the home from the user's entry.
  if (::geteuid() != 0) {
    if (uid != ::geteuid()) {
      return "--user " + in_quotes(cut(name)) + " needs root; run the probe as that user instead.";
    }
    return std::nullopt;
  }
  if (uid == 0) return std::string("--user names root; name the user whose workspace to probe.");
  // The order is forced: groups can be changed only while still root, so setuid comes last. The
  // final setuid(0) is meant to fail; if it succeeded, root could be taken back, and the probe
  // refuses to go on.
  if (::initgroups(user_name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
      ::setuid(0) == 0) {
    return "Could not become " + in_quotes(user_name) + " (" + std::strerror(errno) +
           "), so nothing was probed.";
  }
  note = Check{"probe.user", Status::note,
               "Run as root: became " + user_name + " (uid " + std::to_string(uid) +
                   ") before anything was read, as that user's bridges run.",
               ""};
  return std::nullopt;
}

// Decides whether root may probe without --user: the given home, or else HOME, must be an absolute
// path to a directory owned by root. lstat does not follow a link at the end of the path, so a
// link there gives false, as do an unset HOME and a missing folder.
bool is_roots_own(const std::optional<std::string>& home) {
  const char* own = std::getenv("HOME");
  const std::string path = home ? *home : own != nullptr ? own : "";
  struct stat status {};
  return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode) && status.st_uid == 0;
}

std::optional<std::string> read_key(const std::optional<std::string>& key_file, std::string& key) {
  key.clear();
  if (!key_file) {
    const char* value = std::getenv("LANTERNFOLD_KEY");
    key = value != nullptr ? value : "";
    if (key.size() > kKeyFileLimit) return std::string("LANTERNFOLD_KEY is too long.");
    if (key.empty())
      return std::string(
          "Give the connection key with --key-file FILE or "
          "LANTERNFOLD_KEY.");
    return std::nullopt;
  }
  const std::string& path = *key_file;
  // O_NONBLOCK keeps the open from hanging when the path names a pipe without a writer. The status
  // is then asked of the descriptor, so the kind that is checked is that of the file actually
  // read.
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) {
    return "Cannot open the key file " + in_quotes(cut(path)) + ": " + std::strerror(errno) + ".";
  }
  if (!S_ISREG(status.st_mode)) return "The key file " + in_quotes(cut(path)) + " is not a file.";
  char buffer[1024];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return "Cannot read the key file " + in_quotes(cut(path)) + ": " + std::strerror(errno) + ".";
    }
    if (count == 0) break;
    key.append(buffer, static_cast<std::size_t>(count));
    // Checked after every piece, so an endlessly growing file is given up soon after the limit; at
    // most one buffer beyond it is ever held.
    if (key.size() > kKeyFileLimit)
      return "The key file " + in_quotes(cut(path)) + " is too large.";
  }
  // A line end after the key, as text editors leave it, would otherwise become part of the key and
  // make it differ from the real one. White space at the start or inside is kept, and a value from
  // the environment is not trimmed at all.
  while (!key.empty() &&
         (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
    key.pop_back();
  }
  if (key.empty()) return "The key file " + in_quotes(cut(path)) + " holds no key.";
  return std::nullopt;
}

// The checks come out in the order they are to be told. Each prerequisite that fails ends the run
// with the checks so far; once the first request has been left, the function runs to its end and
// marks as not checked what could not be tried.
std::vector<Check> run_probe(const fs::path& home, const std::string& key,
                             const ProbeTimes& times) {
  std::vector<Check> checks;
  const Clock::time_point started = Clock::now();
  const auto not_run = [&checks](const char* id, const std::string& why) {
    checks.push_back({id, Status::note, "Not checked: " + why + ".", ""});
  };

  // -- The mailbox and the open record.
  platform::WalkRules rules;
  rules.repair = false;
  std::optional<Mailbox> opened;
  try {
    // Two different failures follow: an exception means the mailbox was refused, an empty result
    // means there is none yet. They get different check ids, since the remedies differ.
    opened = agents::look_at_mailbox(home, rules);
  } catch (const std::exception& error) {
    checks.push_back({"mailbox.open", Status::problem,
                      std::string("The mailbox cannot be used: ") + error.what() +
                          " Bridges refuse such a mailbox (" + in_docs(kSecuritySection) + ").",
                      "Run lanternfold-doctor for the folder and how to fix it."});
    return checks;
  }
  if (!opened) {
    checks.push_back({"open-record.present", Status::problem,
                      "There is no mailbox under " + in_quotes(home.string()) +
                          ": the workspace has not made its folders. The contract expects the "
                          "workspace to make the root and say it is open when it starts (" +
                          in_docs(kExchangeSection) + ", step 1).",
                      "Start the workspace for this HOME, or give the HOME it serves with --home "
                      "DIR."});
    return checks;
  }
  const Mailbox& mailbox = *opened;
  checks.push_back({"mailbox.open", Status::ok,
                    "The mailbox " + in_quotes(mailbox.root.path.string()) +
                        " passes the bridges' "
                        "folder rules.",
                    ""});

  // This first view is the baseline for the whole run: its age is judged now, and the loop near
  // the end compares later views against it to recognise a rewrite.
  const RecordSeen first = look_at_record(mailbox);
  const std::string expected_open =
      " The contract expects {\"at\", \"pid\"} written by say_workspace_open at start and "
      "every 10 s (" +
      in_docs(kOpenSection) + "; " + in_docs(kExchangeSection) + ", step 1).";
  if (!first.present) {
    checks.push_back(
        {"open-record.present", Status::problem,
         "There is no open record: bridges refuse every call as \"not open\"." + expected_open,
         "Call say_workspace_open() when the workspace starts and every 10 s."});
    return checks;
  }
  checks.push_back({"open-record.present", Status::ok, "open.json is there.", ""});
  const bool own_file = first.status && platform::is_own_regular_file(*first.status);
  if (!first.record || !own_file) {
    checks.push_back(
        {"open-record.whole", Status::problem,
         std::string(!first.record ? "open.json does not read as {\"at\": integer, \"pid\": "
                                     "integer}"
                                   : "open.json is not a regular file of the user's") +
             "." + expected_open,
         "Write the open record with say_workspace_open()."});
    return checks;
  }
  checks.push_back({"open-record.whole", Status::ok,
                    "open.json reads as {\"at\": " + std::to_string(first.record->at) +
                        ", \"pid\": " + std::to_string(first.record->pid) + "}.",
                    ""});
  const std::int64_t age = now_in_seconds() - first.record->at;
  const std::int64_t max_age = times.open_record_max_age.count();
  // Tested in both directions, since a record dated in the future would otherwise look fresh for
  // as long as the clocks differ. With a limit of 30 s, ages from -30 to 30 pass, while 31 and -31
  // are problems.
  if (age > max_age || -age > max_age) {
    checks.push_back({"open-record.fresh", Status::problem,
                      "The open record was written " +
                          (age >= 0 ? std::to_string(age) + " s ago"
                                    : std::to_string(-age) + " s ahead of this clock") +
                          "; bridges count at most " + std::to_string(max_age) + " s as open." +
                          expected_open,
                      "Write the open record again every 10 s while the workspace runs."});
    return checks;
  }
  checks.push_back({"open-record.fresh", Status::ok,
                    "The open record was written " + std::to_string(age) + " s ago (at most " +
                        std::to_string(max_age) + " s counts as open).",
                    ""});
  if (agents::workspace_state(mailbox, times.open_record_max_age) ==
      agents::WorkspaceState::process_gone) {
    checks.push_back({"open-record.process", Status::problem,
                      "The open record names process " + std::to_string(first.record->pid) +
                          ", which does not run." + expected_open,
                      "Write the workspace's own process id (say_workspace_open does), and call "
                      "say_workspace_closed() when it quits."});
    return checks;
  }
  checks.push_back({"open-record.process", Status::ok,
                    "Process " + std::to_string(first.record->pid) + " runs.", ""});

  // -- The exchange as bridges make it.
  Probe probe(mailbox, key, times);
  std::optional<Withdrawal> withdrawal;
  std::optional<Unreadable> unreadable;
  std::vector<Exchange> concurrent;
  std::vector<std::string> asked;
  std::vector<Check> notes;  // what the contract leaves to the workspace, told last
  // Becomes true only when the first request was answered in time. Later code relies on it: where
  // it is true, unreadable holds a value and asked has at least two entries, so both are used
  // there without further tests.
  bool went_on = false;
  const std::string stopped = "the first request did not go through";

  const Exchange matters = probe.exchange(probe.request("list_matters", nlohmann::json::object()));
  probe.record(matters);
  if (!matters.left) {
    checks.push_back({"request.left", Status::problem,
                      "The probe could not leave a request: " + matters.leave_error,
                      "Run lanternfold-doctor for the mailbox's folders."});
    return checks;
  }
  // The first request acts as a gate. Against a workspace that does not answer, every further
  // request would cost a full claim or answer bound and show nothing new.
  if (matters.answer && *matters.answered_after <= times.answer_bound) {
    went_on = true;
    asked.push_back("list_matters");
    // A refusal is still an answer that passed through the mailbox, so it is noted and the run
    // continues.
    if (matters.answer->is_refused) {
      notes.push_back(
          {"calls.refused", Status::note,
           "The workspace refused list_matters: " + in_quotes(cut(matters.answer->text)) +
               " The exchange was checked all the same; if the key is wrong, give "
               "the one of an AI app's setup.",
           ""});
    }
    const Exchange agents_listed =
        probe.exchange(probe.request("list_agents", nlohmann::json::object()));
    probe.record(agents_listed);
    asked.push_back("list_agents");
    const std::vector<std::string> agent_ids =
        agents_listed.answer ? listed_agents(*agents_listed.answer, kAgentsAsked)
                             : std::vector<std::string>{};
    for (const std::string& id : agent_ids) {
      for (const char* tool : {"get_agent", "get_agent_run"}) {
        probe.record(probe.exchange(probe.request(tool, {{"agentId", id}})));
      }
    }
    if (!agent_ids.empty()) {
      asked.push_back("get_agent and get_agent_run of " + std::to_string(agent_ids.size()) +
                      " listed " + (agent_ids.size() == 1 ? "agent" : "agents"));
    }

    withdrawal = withdraw_one(probe);
    unreadable = leave_unreadable(probe);

    std::vector<AiAppRequest> requests;
    for (std::size_t i = 0; i < kConcurrentBridges; ++i) {
      // Consecutive pairs of requests share an agent. With two agents, requests 0 and 1 ask about
      // the first, 2 and 3 about the second, and 4 is list_matters; with none, list_matters and
      // list_agents take turns. Asking about different agents is what lets judge_concurrent notice
      // swapped content.
      if (i < 2 * agent_ids.size()) {
        const char* tool = i % 2 == 0 ? "get_agent" : "get_agent_run";
        requests.push_back(probe.request(tool, {{"agentId", agent_ids[i / 2]}}));
      } else {
        requests.push_back(
            probe.request(i % 2 == 0 ? "list_matters" : "list_agents", nlohmann::json::object()));
      }
    }
    concurrent = at_once(probe, requests, home);
    for (const Exchange& exchange : concurrent) probe.record(exchange);

    AiAppRequest wrong_key = probe.request("list_matters", nlohmann::json::object());
    wrong_key.key = "probe-" + agents::new_request_id();
    const Exchange with_wrong_key = probe.exchange(wrong_key);
    // Recorded like the others, as are the two requests below: how the workspace treats them is
    // its own choice and just noted, but each still has to be claimed and answered, if only with a
    // refusal.
    probe.record(with_wrong_key);
    AiAppRequest unsigned_caller = probe.request("list_matters", nlohmann::json::object());
    unsigned_caller.caller = agents::AiAppCaller{};
    const Exchange from_unsigned = probe.exchange(unsigned_caller);
    probe.record(from_unsigned);
    AiAppRequest stale = probe.request("list_matters", nlohmann::json::object());
    stale.sent_at = agents::timestamp_of(now_in_seconds() - kStaleBySeconds);
    const Exchange stale_one = probe.exchange(stale);
    probe.record(stale_one);

    notes.push_back({"contract.wrong-key", Status::note,
                     "A request with a wrong key: " + outcome(with_wrong_key) + ".", ""});
    notes.push_back(
        {"contract.unsigned-caller", Status::note,
         "A request whose caller has no signature: " + outcome(from_unsigned) +
             (probe.caller().is_signer_verified ? std::string(".")
              : probe.caller().path.empty()
                  ? std::string(" (the probe's own launcher could not be told, so its other "
                                "requests named no signed caller either).")
                  : " (the probe's other requests named its own launcher, " +
                        in_quotes(cut(probe.caller().path)) + ", unverified too)."),
         ""});
    notes.push_back({"contract.stale-request", Status::note,
                     "A request sent " + std::to_string(kStaleBySeconds) +
                         " s ago: " + outcome(stale_one) + ".",
                     ""});
  }

  // -- What needs time: late answers, the withdrawn and unreadable requests, the open record.
  const Clock::time_point watch_until = started + times.watch;
  // A wrongful answer may come some time after the request has gone, so its absence proves little
  // at once. The outbox is judged no sooner than one claim bound after the withdrawal and after
  // the unreadable file's disappearance, whichever is later.
  Clock::time_point quiet_until = Clock::now();
  if (withdrawal) quiet_until = std::max(quiet_until, withdrawal->at + times.claim_bound);
  if (unreadable && unreadable->consumed_at) {
    quiet_until = std::max(quiet_until, *unreadable->consumed_at + times.claim_bound);
  }
  std::optional<RecordSeen> rewritten;
  std::optional<std::int64_t> aged_past;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // Once either outcome is known the record is no longer read. A rewrite is tested first, so a
    // fresh record seen in the same round as the old one's expiry counts in the workspace's
    // favour.
    if (!rewritten && !aged_past) {
      const RecordSeen seen = look_at_record(mailbox);
      if (is_rewrite(first, seen)) {
        rewritten = seen;
      } else if (now_in_seconds() - first.record->at > max_age) {
        aged_past = now_in_seconds() - first.record->at;
      }
    }
    const bool watching = !rewritten && !aged_past && now < watch_until;
    // Both waits must be over. With the watch ending at 12 s and the quiet time at 9 s, the loop
    // runs to 12 s, or to 10 s if a rewrite is seen then; a rewrite at 3 s still leaves it waiting
    // until 9 s.
    if (!watching && now >= quiet_until) break;
    std::this_thread::sleep_for(kRecordLookInterval);
  }

  std::vector<Exchange> exchanges = probe.exchanges();
  for (Exchange& exchange : exchanges) {
    if (exchange.answer || exchange.withdrawn || !exchange.left) continue;
    agents::UnreadableAnswerFile none;
    // One more look for requests that had no answer when follow gave up. An answer found now is
    // judged as late instead of missing, so this must come before the two judge calls. It fills in
    // the copies made above, not the Probe's own list.
    probe.look_for_answer(exchange, mailbox, none);
  }
  judge_claims(checks, exchanges, times);
  judge_answers(checks, exchanges, times);

  std::string left_in_taken;
  for (const Exchange& exchange : exchanges) {
    // Looked for only after the waiting above, so a workspace that clears the file a little after
    // claiming is not blamed. One leftover is enough for the verdict, and the search stops there.
    if (exchange.left && present_in(mailbox, "taken", record_name(exchange.request.id))) {
      left_in_taken = record_name(exchange.request.id);
      break;
    }
  }
  if (!left_in_taken.empty()) {
    checks.push_back({"taken.empty", Status::problem,
                      "The workspace left taken/" + left_in_taken +
                          " behind after claiming it. The contract expects a claimed request "
                          "removed from taken at once, read through the descriptor still held (" +
                          in_docs(kExchangeSection) + ", step 4).",
                      "Claim with take_request, which removes the file from taken before it "
                      "reads it."});
  } else {
    checks.push_back({"taken.empty", Status::ok, "Nothing of the probe's was left in taken.", ""});
  }

  if (!went_on) {
    for (const char* id : {"withdrawn.not-answered", "unreadable.consumed", "modes.kept",
                           "concurrent.own-answers"}) {
      not_run(id, stopped);
    }
  } else {
    if (!withdrawal) {
      checks.push_back({"withdrawn.not-answered", Status::note,
                        "Not checked: the workspace claimed each of " +
                            std::to_string(kWithdrawalAttempts) +
                            " requests before the probe could withdraw it.",
                        ""});
    } else {
      agents::UnreadableAnswerFile none;
      if (present_in(mailbox, "outbox", record_name(withdrawal->id))) {
        // The returned answer is dropped, because its mere presence is the problem; the call is
        // made to take the probe's own answer out of the outbox.
        agents::take_answer(mailbox, withdrawal->id, none);
        checks.push_back({"withdrawn.not-answered", Status::problem,
                          "The workspace answered the request " + withdrawal->id +
                              ", which the probe held locked and then withdrew before any claim. "
                              "The contract expects a request claimed only under its lock, by "
                              "take_request, so that a withdrawn request is never done (" +
                              in_docs(kExchangeSection) + ", steps 4 and 7).",
                          "Claim with take_request and act only on the request it gives; never "
                          "read requests straight from the inbox."});
      } else {
        checks.push_back({"withdrawn.not-answered", Status::ok,
                          "A request withdrawn before its claim got no answer in " +
                              time_text(Clock::now() - withdrawal->at) + ".",
                          ""});
      }
    }
    if (!unreadable->error.empty()) {
      checks.push_back({"unreadable.consumed", Status::note,
                        "Not checked: the probe could not leave its unreadable request (" +
                            unreadable->error + ").",
                        ""});
    } else if (!unreadable->consumed_at) {
      checks.push_back({"unreadable.consumed", Status::problem,
                        "The workspace left a request file that is no JSON in the inbox for " +
                            time_text(times.claim_bound) +
                            "; the probe removed it. The contract expects such a file removed "
                            "once claimed (" +
                            in_docs(kExchangeSection) + ", step 4).",
                        "Claim every <id>.json with take_request, whatever it holds: it removes "
                        "a file that does not read as a request."});
    } else if (present_in(mailbox, "outbox", record_name(unreadable->id))) {
      agents::UnreadableAnswerFile none;
      agents::take_answer(mailbox, unreadable->id, none);
      checks.push_back({"unreadable.consumed", Status::problem,
                        "The workspace answered a request file that is no JSON. The contract "
                        "expects it removed without an answer: take_request gives nothing for "
                        "it (" +
                            in_docs(kExchangeSection) + ", step 4).",
                        "Answer only the requests take_request gives."});
    } else {
      checks.push_back({"unreadable.consumed", Status::ok,
                        "A request file that is no JSON was removed without an answer.", ""});
    }

    const ModesSeen last = look_at_modes(mailbox);
    std::vector<std::string> loose = last.loose;
    // A bridge's look may have repaired a folder since the first answer, so the earlier view can
    // hold a loose mode that no longer shows. Equal entries are merged, but a folder seen with two
    // different wrong modes is listed once for each.
    if (probe.first_modes()) {
      for (const std::string& item : probe.first_modes()->loose) {
        if (std::find(loose.begin(), loose.end(), item) == loose.end()) loose.push_back(item);
      }
    }
    if (!loose.empty()) {
      std::string list;
      for (const std::string& item : loose) list += (list.empty() ? "" : ", ") + item;
      checks.push_back({"modes.kept", Status::problem,
                        "After the workspace wrote them: " + list +
                            ". The contract expects the folders 0700 and the files 0600, "
                            "whatever the umask (" +
                            in_docs(kLayoutSection) + ").",
                        "Make folders and files with the mailbox library (open_mailbox, "
                        "leave_answer), or set their modes explicitly after making them."});
    } else {
      checks.push_back({"modes.kept", Status::ok,
                        "AI Apps, inbox, outbox and taken are 0700, open.json is 0600.", ""});
    }
    judge_concurrent(checks, concurrent);
    // The third entry exists only when list_agents gave at least one usable id; the first two are
    // certain on this path.
    const std::string calls = asked.size() < 3
                                  ? asked[0] + " and " + asked[1] + " (no agent was listed)"
                                  : asked[0] + " and " + asked[1] + ", then " + asked[2];
    checks.push_back({"calls.asked", Status::ok, "Asked " + calls + ".", ""});
  }

  // Added after the verdicts, because these notes describe choices the contract leaves open; just
  // the check on the rewritten record follows them.
  checks.insert(checks.end(), notes.begin(), notes.end());
  const std::string watched = time_text(Clock::now() - started);
  if (rewritten) {
    checks.push_back({"open-record.rewritten", Status::ok,
                      "The open record was written again " +
                          std::to_string(rewritten->record->at - first.record->at) +
                          " s after the one first read.",
                      ""});
  } else if (aged_past) {
    checks.push_back({"open-record.rewritten", Status::problem,
                      "The open record was not written again: it is " + std::to_string(*aged_past) +
                          " s old, past the " + std::to_string(max_age) +
                          " s bridges count as open." + expected_open,
                      "Call say_workspace_open() every 10 s while the workspace runs."});
  } else {
    // The watch ended before the record was either rewritten or too old, so nothing can be
    // concluded. The suggested wait outlasts the greatest age: with a limit of 30 s it is 35 s, in
    // which even a record written just now must be renewed or expire.
    checks.push_back({"open-record.rewritten", Status::note,
                      "Not seen written again in the " + watched + " watched (it was " +
                          std::to_string(age) + " s old at first); give --wait " +
                          std::to_string(max_age + kShortestWait) + " to see a whole round.",
                      ""});
  }
  return checks;
}

}  // namespace lanternfold::probe
