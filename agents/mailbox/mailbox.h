// The file mailbox shared by the workspace application and every bridge: both sides' operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <lanternfold/agents/records.h>
#include <lanternfold/platform/directory_handle.h>
#include <lanternfold/platform/errors.h>
#include <lanternfold/platform/folder_rules.h>

namespace lanternfold::agents {

// --- Both sides: where the mailbox is and how it is opened ---

// $HOME/Library/Application Support/Lanternfold/AI Apps, for messages and display only: the
// operations never open a path computed from HOME twice. Throws platform::HomeUnusable when
// HOME is unset, empty or not absolute.
std::filesystem::path ai_apps_directory();

// The mailbox root's inbox, outbox and taken folders and the open record's file, as paths for
// messages, the workspace's display and the doctor (the operations go through a Mailbox).
std::filesystem::path inbox_directory();
std::filesystem::path outbox_directory();
std::filesystem::path taken_directory();
std::filesystem::path open_record_path();

// The name of the request or answer file of `id` in the inbox or outbox: the id and ".json".
std::string record_file_name(const std::string& id);

// 32 lower-case hexadecimal digits from 16 cryptographically random bytes.
std::string new_request_id();

// The mailbox of one HOME, opened once and then used only through its root descriptor, so
// that nothing swapped on the path changes what a call does. Move-only. The folder rules it
// enforces on the way are those of docs/mailbox.md; a mailbox failing them throws FolderRefused.
struct Mailbox {
  platform::DirectoryHandle root;  // "AI Apps"
};

// Whether open_mailbox may make what is missing.
enum class MailboxUse { look, make };

// The mailbox of the current HOME. With MailboxUse::look, nothing when a folder is missing;
// with MailboxUse::make, the missing folders below HOME are made 0700 (HOME itself never).
// Throws platform::HomeUnusable, platform::FolderRefused, a runtime error in words for a folder
// that could not be looked at for a cause that may pass, and when making, platform::DiskFull or
// a runtime error in words.
std::optional<Mailbox> open_mailbox(MailboxUse use);

// The exchange folder `name` ("inbox", "outbox" or "taken") of `mailbox`, checked as the
// mailbox's own folders are; made when `use` is make, else nothing when missing. Throws as
// open_mailbox does.
std::optional<platform::DirectoryHandle> open_exchange_folder(const Mailbox& mailbox,
                                                              const std::string& name,
                                                              MailboxUse use);

// Opens (or with MailboxUse::make makes, 0700) the private folder `name` in `parent`: never a
// link, the user's own, its mode made 0700 again. Nothing when missing and only looking.
// Throws platform::FolderRefused, platform::DiskFull or a runtime error in words.
// With `rules`, judged for rules.user and, without rules.repair, only judged (the doctor).
std::optional<platform::DirectoryHandle> ensure_private_directory(
    const platform::DirectoryHandle& parent, const std::string& name, MailboxUse use,
    const platform::WalkRules& rules = {});

// The record `name` in `folder` parsed as one JSON object: nothing when it is missing, a link,
// not a regular file of the user's, larger than `limit`, unreadable, not JSON, nested more than
// 16 levels, or no object. Never blocks, never follows a link, never throws for the file.
// `status`, when given, receives the status of the file it opened (left as it was otherwise).
std::optional<nlohmann::json> read_whole(const platform::DirectoryHandle& folder,
                                         const std::string& name, std::size_t limit,
                                         struct stat* status = nullptr);

// --- Looking only (the doctor and the probe): nothing made, nothing repaired ---

// Every folder from "/" down to inbox, outbox and taken for `home`, judged as the bridge and
// the workspace judge them for the user `user`, with nothing opened for writing and nothing
// changed. Ends at the first refused or missing folder (its entry says which).
std::vector<platform::FolderVisit> inspect_mailbox(const std::filesystem::path& home, uid_t user);

// The mailbox of `home` as `rules` walk it, with nothing made (the doctor: judged as the user
// it runs as, nothing repaired). Nothing when a folder is missing. Throws
// platform::HomeUnusable for a relative home and platform::FolderRefused.
std::optional<Mailbox> look_at_mailbox(const std::filesystem::path& home,
                                       const platform::WalkRules& rules);

// --- The bridge's side ---

// Thrown by leave_request, before anything is written, for a request larger than the
// workspace application reads (64 KiB). Its message is the sentence for the user.
class RequestTooLarge : public std::runtime_error {
 public:
  RequestTooLarge();
  ~RequestTooLarge() override;
};

// What the open record says of the workspace application, each way it can fail apart.
enum class WorkspaceState {
  open,               // fresh, and its process runs
  no_mailbox,         // the mailbox folders are not there yet
  no_record,          // no open record
  unreadable_record,  // a record that is not the user's regular file, or not {"at","pid"}
  stale_record,       // written more than the allowed age ago
  dated_ahead,        // dated more than the allowed age ahead (a left-behind record)
  process_gone,       // its process has ended
};

// The workspace's open record, in the mailbox's root folder.
inline constexpr const char kOpenRecordName[] = "open.json";

// An open record older than this says the workspace is not open: it rewrites the record more
// often while it runs.
inline constexpr std::chrono::seconds kOpenRecordMaxAge{45};

// The open record of `mailbox` as it stands; nothing when it is missing or unreadable (not the
// user's regular file, over 64 KiB, or not {"at", "pid"}).
std::optional<WorkspaceOpenRecord> read_open_record(const Mailbox& mailbox);

// The state of the workspace as the open record of `mailbox` tells it, for max_age. Throws a
// runtime error in words when the record is there but could not be looked at or read.
WorkspaceState workspace_state(const Mailbox& mailbox, std::chrono::seconds max_age);

// True when the open record is at most max_age old, dated at most max_age ahead, and names a
// running process. False without a mailbox.
bool is_workspace_open(const Mailbox& mailbox, std::chrono::seconds max_age);
bool is_workspace_open(std::chrono::seconds max_age);

// Writes the request into the inbox; throws std::invalid_argument for a bad id,
// RequestTooLarge, and whatever the durable write throws.
void leave_request(const Mailbox& mailbox, const AiAppRequest& request);
void leave_request(const AiAppRequest& request);

// An answer file that could not be read as JSON, by identity, size and time, so that a
// waiting bridge does not parse it again while it stays unchanged, and parses a changing one
// only at growing intervals (each twice the last). Starts as "none noted".
struct UnreadableAnswerFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;  // -1: none noted
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::chrono::steady_clock::time_point parse_again_at{};  // not before, even when changed
  std::chrono::milliseconds spacing{0};                    // the last interval granted
};

// The answer to `id` (its file removed), or nothing when none is there yet. A file that is
// JSON but no answer to `id` (its requestId another's) is removed and gives nothing. A refused
// mailbox folder, or one or an answer that could not be looked at or read this time, also gives
// nothing: the bridge is waiting, and a later look or its withdrawal settles the call.
std::optional<AiAppAnswer> take_answer(const std::string& id);

// The same, passing over the file noted in `unreadable` while it is unchanged, and noting
// there an answer file that is not JSON (it stays in place).
std::optional<AiAppAnswer> take_answer(const std::string& id, UnreadableAnswerFile& unreadable);
std::optional<AiAppAnswer> take_answer(const Mailbox& mailbox, const std::string& id,
                                       UnreadableAnswerFile& unreadable);

// True when the request was still unclaimed and has now been removed. Waits at most
// `lock_wait` for a claim in progress, trying the lock at short intervals on this thread; a
// lock still held then counts as claimed (false). A refused mailbox folder, or one that could
// not be looked at, gives false.
bool withdraw_request(const Mailbox& mailbox, const std::string& id,
                      std::chrono::milliseconds lock_wait);
bool withdraw_request(const std::string& id, std::chrono::milliseconds lock_wait);

// withdraw_request with a lock wait of one second.
bool withdraw_request(const std::string& id);

// --- The workspace application's side (the bridge never calls these) ---
// Each operation without a Mailbox opens one with open_mailbox for its whole length.

// Writes the open record (the time now and this process's id), making the mailbox folders as
// needed. Bridges count the workspace as open for their allowed age after it, so repeat it well
// within that. Throws like any operation, and whatever the durable write throws.
void say_workspace_open(const Mailbox& mailbox);
void say_workspace_open();

// Removes the open record; never reports a file error, nor a refused mailbox.
void say_workspace_closed();

// The ids of the request files in the inbox, in no set order; names that are no request id
// plus ".json" are passed over. Empty when there is no mailbox or inbox yet.
std::vector<std::string> waiting_request_ids(const Mailbox& mailbox);
std::vector<std::string> waiting_request_ids();

// Claims the request `id`: the one contest between processes, against a bridge withdrawing it.
// Only with the inbox file's exclusive lock taken without waiting, and only while that file is
// still the one at its name, is it moved out of the inbox, so exactly one side wins. Gives the
// request (sent_at taken from the file's time when its own is no timestamp text). Nothing when
// the request is not there, a bridge holds its lock or won the race, or the file is no usable
// request: a link, a file not the user's own or over 64 KiB is removed unread, and one that
// does not read as this request is removed too, once claimed. Throws like any operation.
std::optional<AiAppRequest> take_request(const Mailbox& mailbox, const std::string& id);
std::optional<AiAppRequest> take_request(const std::string& id);

// True when the request's sent_at is no timestamp text, or lies more than max_age in the past
// or in the future (a clock set differently): such a request is refused, not carried out.
bool is_request_stale(const AiAppRequest& request, std::chrono::seconds max_age);

// Writes the answer into the outbox; nothing for an answer without a request id. Throws
// std::runtime_error, writing nothing, for an answer larger than a bridge reads (8 MiB).
void leave_answer(const Mailbox& mailbox, const AiAppAnswer& answer);
void leave_answer(const AiAppAnswer& answer);

// Removes entries of the outbox, inbox and taken folders last changed more than max_age ago
// (links by their own time; folders only when empty). Never goes outside those folders nor
// off their file system. Visits all three, then throws the first refusal it met.
void discard_stale_answers(const Mailbox& mailbox, std::chrono::seconds max_age);
void discard_stale_answers(std::chrono::seconds max_age);

}  // namespace lanternfold::agents
