#include "agents/session/forwarding.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "agents/session/forwarding_times.h"
#include "platform/errors.h"
#include "platform/folder_watch.h"
#include "platform/interruption.h"
#include "platform/user_folders.h"

namespace lanternfold::agents {

namespace {

constexpr const char* kNoKey =
    "This Lanternfold connection has no key. In Lanternfold, choose the firm's name, then AI "
    "apps, and copy this app's setup.";
constexpr const char* kNotOpen =
    "Lanternfold is not open on this computer. Open it, then ask again.";
constexpr const char* kNothingAsked =
    "Lanternfold did not answer in time, so nothing was asked of it. Ask again in a moment.";
constexpr const char* kHomeUnusable =
    "Lanternfold could not find your home folder, so nothing was asked of it. In this app's "
    "setup for Lanternfold, add HOME to \"env\" with the full path of your home folder, then "
    "restart the app.";
constexpr const char* kFolderRefused =
    "Lanternfold could not use its folders on this computer safely, so nothing was asked of it. "
    "Run lanternfold-doctor in Terminal to see which folder and how to fix it, or ask whoever "
    "manages this computer.";
constexpr const char* kSandboxed =
    "Lanternfold could not reach its folder from this app, so nothing was asked of it: the app "
    "runs in a sandbox, or under the system's privacy protection, that keeps the programs it "
    "starts out of Lanternfold's folder. Use a version of the app that runs outside a sandbox, "
    "or in System Settings choose Privacy & Security, then Full Disk Access, and allow the app, "
    "then restart it.";
// Completed with the volume's format and what it lacks.
constexpr const char* kVolumeStart =
    "Lanternfold cannot keep its folders safe on this disk, so nothing was asked of it: your "
    "home folder is on a volume formatted as ";
constexpr const char* kVolumeNoPermissions = ", which keeps no file permissions.";
constexpr const char* kVolumeNoLocks = ", which cannot lock files.";
constexpr const char* kVolumeEnd =
    " Keep your home folder on a disk formatted as APFS or Mac OS Extended, or ask whoever "
    "manages this computer.";
constexpr const char* kDiskFull =
    "The disk is too full for Lanternfold to take this request, so nothing was asked of it. Free "
    "some space on this computer, then ask again.";
constexpr const char* kTakenNotAnswered =
    "Lanternfold took this request but did not answer in time. Use list_agents to see whether "
    "it was done.";
// A cancelled call gets no reply; these say, to whoever calls the handler, what became of it.
constexpr const char* kCancelledNothingAsked =
    "This call was cancelled before Lanternfold took it, so nothing was asked of it.";
constexpr const char* kCancelledTaken =
    "This call was cancelled after Lanternfold took it. Use list_agents to see whether it was "
    "done.";

constexpr const char kOutboxName[] = "outbox";

AiAppAnswer refusal(std::string text) {
  AiAppAnswer answer;
  answer.is_refused = true;
  answer.text = std::move(text);
  answer.data = nullptr;
  return answer;
}

std::string volume_sentence(const platform::VolumeUnsuitable& volume) {
  return kVolumeStart + volume.format +
         (volume.lack == platform::VolumeLack::permissions ? kVolumeNoPermissions
                                                           : kVolumeNoLocks) +
         kVolumeEnd;
}

// "Not open", unless HOME is an app's container, where Lanternfold never keeps its folder: the
// app's sandbox gave its programs a home of its own.
AiAppAnswer not_open() {
  const std::optional<std::filesystem::path> home = platform::home_directory();
  return refusal(home && platform::is_inside_app_container(*home) ? kSandboxed : kNotOpen);
}

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return timestamp_of(std::chrono::floor<std::chrono::seconds>(now).count());
}

// One outbox watch for all the calls a thread makes, set again only when it could not be set or
// watches another folder than the outbox the mailbox root holds now (a new HOME, or an outbox,
// AI Apps or Lanternfold moved away and made again). Closing a watch waits for the kernel to
// retire it, several milliseconds and on an idle machine tens of them, and a watch closed at
// the end of every call would put that between each answer and its reply.
platform::FolderWatch& outbox_watch(const Mailbox& mailbox) {
  thread_local platform::FolderWatch watch;
  if (!platform::watches_entry(watch, mailbox.root, kOutboxName)) {
    watch = platform::watch_folder_in(mailbox.root, kOutboxName);
  }
  return watch;
}

// How a wait for the answer ended: with the answer, with the call cancelled, or with neither
// when the time ran out.
struct WaitEnd {
  std::optional<AiAppAnswer> answer;
  bool cancelled = false;
};

// Looks into the outbox and at the input at once, then as soon as something lands in the
// outbox or arrives on the input and at the latest after every pause, until the answer is
// there, the call is cancelled or the wait has run out (measured from `left_at`).
WaitEnd wait_for_answer(const Mailbox& mailbox, const std::string& id,
                        std::chrono::steady_clock::time_point left_at, const ForwardingTimes& times,
                        const platform::InterruptionGuard& interruption, const CallInput& input) {
  // Set before the first look, so that an answer landing after it ends the next pause. The
  // outbox may not exist before the first answer; the watch is then set at a later pause. The
  // watch is only a wake-up: every look goes through the mailbox's root.
  platform::FolderWatch& outbox = outbox_watch(mailbox);
  UnreadableAnswerFile unreadable;  // parsed once, not again at every look while unchanged
  int input_descriptor = -1;        // what the input says to wait on beside the outbox
  // Compared in the wait's own unit: the clock's nanoseconds cannot hold every wait.
  while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               left_at) < times.answer_wait) {
    if (const int signal = interruption.caught()) {
      try {
        withdraw_request(mailbox, id, times.withdraw_lock_wait);
      } catch (...) {
        // The bridge ends either way; a request it could not withdraw stays, as if claimed.
      }
      platform::end_by_signal(signal);
    }
    if (input.look) {
      const InputSeen seen = input.look();
      if (seen.cancelled) return WaitEnd{std::nullopt, true};
      input_descriptor = seen.descriptor;
    }
    if (std::optional<AiAppAnswer> answer = take_answer(mailbox, id, unreadable)) {
      return WaitEnd{std::move(answer), false};
    }
    // Woken only by its own answer, not by every other bridge's landing in the same outbox.
    platform::wait_for_change(outbox, times.look_interval, input_descriptor, record_file_name(id));
  }
  return WaitEnd{};
}

// The call from the open check to its outcome, through one mailbox opened once: a folder
// swapped on the path meanwhile changes nothing for it. Throws what the mailbox throws before
// the request is left; after that, nothing of the mailbox's.
AiAppAnswer forward_through_mailbox(const std::string& key, const AiAppCaller& caller,
                                    const std::string& tool, const nlohmann::json& arguments,
                                    const McpClient& client, const ForwardingTimes& times,
                                    const CallInput& input) {
  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look);
  if (!mailbox || !is_workspace_open(*mailbox, times.open_record_max_age)) return not_open();
  // Every exchange folder is judged before anything is left, so that a refused outbox or taken
  // is told at once instead of after the whole wait. Missing ones are made on first use.
  open_exchange_folder(*mailbox, kOutboxName, MailboxUse::look);
  open_exchange_folder(*mailbox, "taken", MailboxUse::look);

  AiAppRequest request;
  request.id = new_request_id();
  request.key = key;
  request.tool = tool;
  request.arguments = arguments;
  request.client_name = client.name;
  request.client_version = client.version;
  request.caller = caller;
  request.sent_at = utc_now_text();
  // A client that ends the bridge during the call (SIGTERM as it closes) has been told the call
  // was aborted: from the moment the request can be seen, it must not stay behind unclaimed.
  const platform::InterruptionGuard interruption;
  try {
    leave_request(*mailbox, request);
  } catch (const RequestTooLarge& too_large) {
    return refusal(too_large.what());  // the workspace could never read it: nothing to wait for
  }
  const auto left_at = std::chrono::steady_clock::now();

  WaitEnd ended = wait_for_answer(*mailbox, request.id, left_at, times, interruption, input);
  if (ended.answer) return std::move(*ended.answer);
  if (ended.cancelled) {
    // Unclaimed, it is gone and will never be done; claimed, the workspace may still do it, and
    // a late answer stays in the outbox as after a time-out.
    return refusal(withdraw_request(*mailbox, request.id, times.withdraw_lock_wait)
                       ? kCancelledNothingAsked
                       : kCancelledTaken);
  }

  // Withdrawing succeeds only while the workspace has not claimed the request; once claimed,
  // its answer may have arrived between the last look and now.
  if (withdraw_request(*mailbox, request.id, times.withdraw_lock_wait)) {
    return refusal(kNothingAsked);
  }
  UnreadableAnswerFile unreadable;
  if (std::optional<AiAppAnswer> answer = take_answer(*mailbox, request.id, unreadable)) {
    return std::move(*answer);
  }
  return refusal(kTakenNotAnswered);
}

}  // namespace

// A refusal carries no request id or data. SIGTERM, SIGINT or SIGHUP during the wait withdraw
// the request and end the process by that signal. A look at `input` that finds the call
// cancelled withdraws the request when the workspace has not claimed it and ends the wait at
// once; the refusal then says whether anything may have been done.
AiAppAnswer forward_tool_call(const std::string& key, const AiAppCaller& caller,
                              const std::string& tool, const nlohmann::json& arguments,
                              const McpClient& client, const CallInput& input) {
  return forward_tool_call(key, caller, tool, arguments, client, ForwardingTimes{}, input);
}

AiAppAnswer forward_tool_call(const std::string& key, const AiAppCaller& caller,
                              const std::string& tool, const nlohmann::json& arguments,
                              const McpClient& client, const ForwardingTimes& times,
                              const CallInput& input) {
  if (key.empty()) return refusal(kNoKey);
  // What asking again cannot cure gets its own way out; nothing was left when these are thrown.
  try {
    return forward_through_mailbox(key, caller, tool, arguments, client, times, input);
  } catch (const platform::HomeUnusable&) {
    return refusal(kHomeUnusable);
  } catch (const platform::SandboxRefused&) {
    return refusal(kSandboxed);
  } catch (const platform::VolumeUnsuitable& volume) {
    return refusal(volume_sentence(volume));
  } catch (const platform::FolderRefused&) {
    return refusal(kFolderRefused);
  } catch (const platform::DiskFull&) {
    return refusal(kDiskFull);
  }
}

}  // namespace lanternfold::agents
