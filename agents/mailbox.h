// The file mailbox shared by the workspace application and every bridge: both sides' operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/records.h"

namespace lanternfold::agents {

// $HOME/Library/Application Support/Lanternfold/AI Apps, computed afresh at each call.
std::filesystem::path ai_apps_directory();

// 32 lower-case hexadecimal digits from 16 cryptographically random bytes.
std::string new_request_id();

// Every operation reaches the mailbox through folders it opens once and checks: the home and
// the folders down to the root's parent must belong to the user or root and be writable by
// nobody else (unless sticky); the root, inbox, outbox and taken must be the user's own (their
// modes are made 0700 again) and never links. A mailbox failing that is not used: the
// operation throws platform::FolderRefused, naming the folder, unless it says otherwise.

// --- The bridge's side ---

// Thrown by leave_request, before anything is written, for a request larger than the
// workspace application reads (64 KiB). Its message is the sentence for the user.
class RequestTooLarge : public std::runtime_error {
 public:
  RequestTooLarge();
  ~RequestTooLarge() override;
};

// True when the open record is at most max_age old, dated at most max_age ahead, and names a
// running process. False without a mailbox.
bool is_workspace_open(std::chrono::seconds max_age);

// Writes the request into the inbox; throws std::invalid_argument for a bad id,
// RequestTooLarge, and whatever the durable write throws.
void leave_request(const AiAppRequest& request);

// An answer file that could not be read as JSON, by identity, size and time, so that a
// waiting bridge does not parse it again while it stays unchanged. Starts as "none noted".
struct UnreadableAnswerFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;  // -1: none noted
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
};

// The answer to `id` (its file removed), or nothing when none is there yet. A refused mailbox
// folder also gives nothing: the bridge is waiting, and its withdrawal settles the call.
std::optional<AiAppAnswer> take_answer(const std::string& id);

// The same, passing over the file noted in `unreadable` while it is unchanged, and noting
// there an answer file that is not JSON (it stays in place).
std::optional<AiAppAnswer> take_answer(const std::string& id, UnreadableAnswerFile& unreadable);

// True when the request was still unclaimed and has now been removed. Waits at most
// `lock_wait` for a claim in progress; a lock still held then counts as claimed (false). A
// refused mailbox folder gives false.
bool withdraw_request(const std::string& id, std::chrono::milliseconds lock_wait);

// withdraw_request with a lock wait of one second.
bool withdraw_request(const std::string& id);

// --- The workspace application's side (the bridge never calls these) ---

// Writes the open record (the time now and this process's id), making the mailbox folders as
// needed. Bridges count the workspace as open for their allowed age after it, so repeat it well
// within that. Throws like any operation, and whatever the durable write throws.
void say_workspace_open();

// Removes the open record; never reports a file error, nor a refused mailbox.
void say_workspace_closed();

// The ids of the request files in the inbox, in no set order; names that are no request id
// plus ".json" are passed over. Empty when there is no mailbox or inbox yet.
std::vector<std::string> waiting_request_ids();

// Claims the request `id`: the one contest between processes, against a bridge withdrawing it.
// Only with the inbox file's exclusive lock taken without waiting, and only while that file is
// still the one at its name, is it moved out of the inbox, so exactly one side wins. Gives the
// request (sent_at taken from the file's time when its own is no timestamp text). Nothing when
// the request is not there, a bridge holds its lock or won the race, or the file is no usable
// request: a link, a file not the user's own or over 64 KiB is removed unread, and one that
// does not read as this request is removed too, once claimed. Throws like any operation.
std::optional<AiAppRequest> take_request(const std::string& id);

// True when the request's sent_at is no timestamp text, or lies more than max_age in the past
// or in the future (a clock set differently): such a request is refused, not carried out.
bool is_request_stale(const AiAppRequest& request, std::chrono::seconds max_age);

// Writes the answer into the outbox; nothing for an answer without a request id. Throws
// std::runtime_error, writing nothing, for an answer larger than a bridge reads (8 MiB).
void leave_answer(const AiAppAnswer& answer);

// Removes entries of the outbox, inbox and taken folders last changed more than max_age ago
// (links by their own time; folders only when empty). Never goes outside those folders.
void discard_stale_answers(std::chrono::seconds max_age);

}  // namespace lanternfold::agents
