#include "agents/mailbox/mailbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/record_text.h"
#include "platform/directory_handle.h"
#include "platform/installation.h"
#include "platform/record_directory.h"
#include "platform/record_files.h"
#include "platform/staged_files.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using platform::DirectoryHandle;
using platform::FolderRefused;
using platform::UniqueFd;

constexpr std::size_t kOpenRecordLimit = 65'536;
constexpr std::size_t kRequestLimit = 65'536;
constexpr std::size_t kAnswerLimit = 8'388'608;
constexpr std::chrono::milliseconds kDefaultLockWait{1000};
constexpr const char kWriteFailure[] = "Lanternfold could not keep an AI app's request.";
constexpr const char kBadRequestId[] = "A request needs its own id.";
constexpr const char kFolderFailure[] =
    "Lanternfold could not make the folder it keeps this record in, so nothing was saved.";
constexpr const char kRequestTooLarge[] =
    "This request is too large for Lanternfold, so nothing was asked of it.";
constexpr const char kAnswerTooLarge[] =
    "This answer is too large for an AI app to collect (more than 8 MiB), so it was not left.";

// The folder of this system's own above the root, the root itself, and what it holds.
constexpr const char kLanternfold[] = "Lanternfold";
constexpr const char kRootName[] = "AI Apps";
constexpr const char kInbox[] = "inbox";
constexpr const char kOutbox[] = "outbox";
constexpr const char kTaken[] = "taken";
constexpr const char* kOpenRecord = kOpenRecordName;

constexpr std::chrono::milliseconds kFirstParseSpacing{100};

bool making(MailboxUse use) {
  return use == MailboxUse::make;
}

// HOME as the walk needs it: set, and absolute.
fs::path usable_home() {
  std::optional<fs::path> home = platform::home_directory();
  if (!home || !home->is_absolute()) throw platform::HomeUnusable();
  return *home;
}

// The walk from "/" to the mailbox root under `home`, by `rules`. Nothing when a folder is
// missing and nothing is to be made.
std::optional<Mailbox> walk_to_root(const fs::path& home, MailboxUse use,
                                    const platform::WalkRules& rules) {
  std::optional<platform::FolderPath> path = platform::open_from_root(home, rules);
  if (!path) {
    // The home is the user's to make; a mailbox is never made in its place.
    if (making(use)) throw std::runtime_error(kFolderFailure);
    return std::nullopt;
  }
  for (const char* level : {"Library", "Application Support"}) {
    if (!platform::descend(*path, level, making(use), rules)) return std::nullopt;
  }
  std::optional<DirectoryHandle> lanternfold = platform::open_own_folder_at(
      path->last(), kLanternfold, platform::FolderRole::own, making(use), rules);
  if (!lanternfold) return std::nullopt;
  std::optional<DirectoryHandle> root =
      ensure_private_directory(*lanternfold, kRootName, use, rules);
  if (!root) return std::nullopt;
  // Asked once per opening: without permissions or file locks the mailbox cannot be kept safe,
  // and a claim could not be told from a withdrawal. A file's lock is the one that counts.
  const UniqueFd record = platform::open_entry_at(*root, kOpenRecord);
  platform::refuse_unsuitable_volume(*root, rules, record.get());
  return Mailbox{std::move(*root)};
}

// For the bridge's looks while it waits: a refused folder, or one that could not be looked at
// this time, answers like a missing one (the next look tries again).
std::optional<DirectoryHandle> open_folder_quietly(const Mailbox& mailbox, const char* name) {
  try {
    return open_exchange_folder(mailbox, name, MailboxUse::look);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The current HOME's mailbox for the bridge's looks and withdrawals, which a refused or
// unreachable folder settles like a missing one; HomeUnusable still escapes.
std::optional<Mailbox> mailbox_or_none() {
  try {
    return open_mailbox(MailboxUse::look);
  } catch (const platform::HomeUnusable&) {
    throw;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string record_name(const std::string& id) {
  return id + ".json";
}

std::int64_t now_in_seconds() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() / 1'000'000;
}

// Writes `text` as the whole content of `name` in `folder`, atomically. The staged file is
// written through the descriptor of its exclusive create and never opened again by name.
void write_whole(const DirectoryHandle& folder, const std::string& name, std::string_view text) {
  const std::string staged = platform::staged_sibling_name(folder, name);
  UniqueFd created = platform::create_private_file_at(folder, staged);
  if (!created) {
    // No inode left is as full as no block left.
    if (errno == ENOSPC || errno == EDQUOT) throw platform::DiskFull();
    throw std::runtime_error(kWriteFailure);
  }
  try {
    platform::write_file_durably(folder, staged, created.get(), text);
    created.reset();
    platform::commit_staged_file(folder, staged, name);
  } catch (...) {
    platform::discard_staged_file(folder, staged);
    throw;
  }
}

// An open regular file of the user's, no larger than `limit`.
struct OpenFile {
  UniqueFd descriptor;
  struct stat status {};
};

// The record when it opens; `failed` set to the errno when it is there but could not be
// opened, looked at or read (no link, no missing file: the file itself may be fine).
std::optional<OpenFile> open_file_at(const DirectoryHandle& folder, const std::string& name,
                                     std::size_t limit, int& failed) {
  OpenFile record{platform::open_entry_at(folder, name), {}};
  if (!record.descriptor) {
    if (errno != ENOENT && errno != ELOOP) failed = errno;
    return std::nullopt;
  }
  const std::optional<struct stat> status = platform::status_of(record.descriptor.get());
  if (!status) {
    failed = errno;
    return std::nullopt;
  }
  record.status = *status;
  if (!platform::is_own_regular_file(record.status) ||
      static_cast<std::uintmax_t>(record.status.st_size) > limit) {
    return std::nullopt;
  }
  return record;
}

// read_whole, with `failed` set as open_file_at sets it (a failed read included).
std::optional<nlohmann::json> read_record(const DirectoryHandle& folder, const std::string& name,
                                          std::size_t limit, struct stat* status, int& failed) {
  std::optional<OpenFile> file = open_file_at(folder, name, limit, failed);
  if (!file) return std::nullopt;
  if (status != nullptr) *status = file->status;
  const std::optional<std::string> text = platform::read_to_end(file->descriptor.get(), limit);
  if (!text && errno != 0) failed = errno;
  file.reset();
  if (!text) return std::nullopt;
  return parsed_object(*text);
}

[[noreturn]] void fail_to_read(const char* name, int error) {
  throw std::runtime_error(std::string("Lanternfold could not read ") + name + " (" +
                           std::strerror(error) + ").");
}

// True when `name` in `folder` still names the very file open at `descriptor`.
bool still_names(int descriptor, const DirectoryHandle& folder, const std::string& name) {
  const std::optional<struct stat> open_status = platform::status_of(descriptor);
  if (!open_status) return false;
  const std::optional<struct stat> path_status = platform::status_at(folder, name);
  if (!path_status) return false;
  return open_status->st_dev == path_status->st_dev && open_status->st_ino == path_status->st_ino;
}

UnreadableAnswerFile noted(const struct stat& status) {
  const struct timespec modified = platform::modification_time(status);
  UnreadableAnswerFile file;
  file.device = static_cast<std::uint64_t>(status.st_dev);
  file.inode = static_cast<std::uint64_t>(status.st_ino);
  file.size = static_cast<std::int64_t>(status.st_size);
  file.modified_seconds = static_cast<std::int64_t>(modified.tv_sec);
  file.modified_nanoseconds = static_cast<std::int64_t>(modified.tv_nsec);
  return file;
}

bool same_file(const UnreadableAnswerFile& a, const UnreadableAnswerFile& b) {
  return a.size >= 0 && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_seconds == b.modified_seconds &&
         a.modified_nanoseconds == b.modified_nanoseconds;
}

// True when an entry last changed at `modified` is more than `max_age` old at `now`. Compared
// as whole seconds and a remainder, so that no limit and no time can overflow.
bool is_older_than(const struct timespec& now, const struct timespec& modified,
                   std::chrono::seconds max_age) {
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(now.tv_sec),
                             static_cast<std::int64_t>(modified.tv_sec), &seconds)) {
    return modified.tv_sec < 0;  // dated before any limit could reach
  }
  std::int64_t nanoseconds = static_cast<std::int64_t>(now.tv_nsec) - modified.tv_nsec;
  if (nanoseconds < 0) {
    if (seconds == std::numeric_limits<std::int64_t>::min()) return false;
    --seconds;
    nanoseconds += 1'000'000'000;
  }
  const std::int64_t limit = max_age.count();
  return seconds > limit || (seconds == limit && nanoseconds > 0);
}

}  // namespace

RequestTooLarge::RequestTooLarge() : std::runtime_error(kRequestTooLarge) {}
RequestTooLarge::~RequestTooLarge() = default;

fs::path ai_apps_directory() {
  return platform::application_data_directory() / kRootName;
}

fs::path inbox_directory() {
  return ai_apps_directory() / kInbox;
}

fs::path outbox_directory() {
  return ai_apps_directory() / kOutbox;
}

fs::path taken_directory() {
  return ai_apps_directory() / kTaken;
}

fs::path open_record_path() {
  return ai_apps_directory() / kOpenRecord;
}

std::string record_file_name(const std::string& id) {
  return record_name(id);
}

std::string new_request_id() {
  return platform::secure_random_hex(16);
}

// Every folder from "/" down is checked, one component at a time, never resolving a path
// twice: "/" down to Application Support must belong to the user or root and be writable by
// nobody else unless sticky (a link there is followed only when the folder holding it passed;
// an absolute target is walked again from "/"; at most 32 links); Lanternfold and everything
// below are this system's own: never links, the user's own (Lanternfold may be root's), and a
// looser mode of the user's is made 0700 again. A mailbox failing that is not used: the
// operations throw platform::FolderRefused, naming the folder and why (SandboxRefused when a
// sandbox keeps the process out; VolumeUnsuitable when the root's volume keeps no permissions
// or cannot lock files). Sticky excuses only the folders on the way; a link in a folder others
// may write and that is sticky is followed only when it is the user's or root's.
std::optional<Mailbox> open_mailbox(MailboxUse use) {
  return walk_to_root(usable_home(), use, platform::WalkRules{});
}

std::optional<DirectoryHandle> ensure_private_directory(const DirectoryHandle& parent,
                                                        const std::string& name, MailboxUse use,
                                                        const platform::WalkRules& rules) {
  return platform::open_own_folder_at(parent, name, platform::FolderRole::private_folder,
                                      making(use), rules);
}

std::optional<DirectoryHandle> open_exchange_folder(const Mailbox& mailbox, const std::string& name,
                                                    MailboxUse use) {
  return ensure_private_directory(mailbox.root, name, use);
}

std::optional<nlohmann::json> read_whole(const DirectoryHandle& folder, const std::string& name,
                                         std::size_t limit, struct stat* status) {
  int failed = 0;
  return read_record(folder, name, limit, status, failed);
}

std::vector<platform::FolderVisit> inspect_mailbox(const fs::path& home, uid_t user) {
  std::vector<platform::FolderVisit> visits;
  platform::WalkRules rules;
  rules.user = user;
  rules.repair = false;
  rules.visits = &visits;
  try {
    std::optional<Mailbox> mailbox = walk_to_root(home, MailboxUse::look, rules);
    if (!mailbox) return visits;
    for (const char* name : {kInbox, kOutbox, kTaken}) {
      ensure_private_directory(mailbox->root, name, MailboxUse::look, rules);
    }
  } catch (const FolderRefused&) {
    // The refused folder is the last visit; nothing below it is looked at.
  }
  return visits;
}

std::optional<Mailbox> look_at_mailbox(const fs::path& home, const platform::WalkRules& rules) {
  return walk_to_root(home, MailboxUse::look, rules);
}

std::optional<WorkspaceOpenRecord> read_open_record(const Mailbox& mailbox) {
  const std::optional<nlohmann::json> value =
      read_whole(mailbox.root, kOpenRecord, kOpenRecordLimit);
  return value ? open_record_from_json(*value) : std::nullopt;
}

WorkspaceState workspace_state(const Mailbox& mailbox, std::chrono::seconds max_age) {
  if (!platform::status_at(mailbox.root, kOpenRecord)) {
    // A record that is there but could not be looked at says nothing of the workspace.
    if (errno != ENOENT) fail_to_read(kOpenRecord, errno);
    return WorkspaceState::no_record;
  }
  int failed = 0;
  const std::optional<nlohmann::json> value =
      read_record(mailbox.root, kOpenRecord, kOpenRecordLimit, nullptr, failed);
  if (failed != 0) fail_to_read(kOpenRecord, failed);
  const std::optional<WorkspaceOpenRecord> record =
      value ? open_record_from_json(*value) : std::nullopt;
  if (!record) return WorkspaceState::unreadable_record;
  // A record dated so far back or ahead that the age overflows is simply not fresh.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_in_seconds(), record->at, &age)) {
    return record->at > 0 ? WorkspaceState::dated_ahead : WorkspaceState::stale_record;
  }
  if (age > max_age.count()) return WorkspaceState::stale_record;
  // A left-behind record dated far ahead would otherwise pass for open for years.
  if (age < 0 && -(age + 1) >= max_age.count()) return WorkspaceState::dated_ahead;
  return platform::is_process_alive(record->pid) ? WorkspaceState::open
                                                 : WorkspaceState::process_gone;
}

bool is_workspace_open(const Mailbox& mailbox, std::chrono::seconds max_age) {
  return workspace_state(mailbox, max_age) == WorkspaceState::open;
}

bool is_workspace_open(std::chrono::seconds max_age) {
  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look);
  return mailbox && is_workspace_open(*mailbox, max_age);
}

void leave_request(const Mailbox& mailbox, const AiAppRequest& request) {
  if (!is_request_id(request.id)) throw std::invalid_argument(kBadRequestId);
  const std::string text = json_text(request_to_json(request));
  // The workspace application would delete it unread, and the bridge wait for nothing.
  if (text.size() > kRequestLimit) throw RequestTooLarge();
  const std::optional<DirectoryHandle> inbox =
      open_exchange_folder(mailbox, kInbox, MailboxUse::make);
  write_whole(*inbox, record_name(request.id), text);
}

void leave_request(const AiAppRequest& request) {
  if (!is_request_id(request.id)) throw std::invalid_argument(kBadRequestId);
  leave_request(*open_mailbox(MailboxUse::make), request);
}

std::optional<AiAppAnswer> take_answer(const Mailbox& mailbox, const std::string& id,
                                       UnreadableAnswerFile& unreadable) {
  if (!is_request_id(id)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // A bad answer that keeps changing is parsed again only as its spacing allows.
  if (unreadable.size >= 0 && now < unreadable.parse_again_at) return std::nullopt;
  const std::optional<DirectoryHandle> outbox = open_folder_quietly(mailbox, kOutbox);
  if (!outbox) return std::nullopt;
  const std::string name = record_name(id);
  // Looked at before it is read: an unchanged bad answer is not read again at all.
  const std::optional<struct stat> present = platform::status_at(*outbox, name);
  if (!present || same_file(unreadable, noted(*present))) return std::nullopt;
  struct stat status {};
  status.st_size = -1;
  int failed = 0;
  const std::optional<nlohmann::json> value =
      read_record(*outbox, name, kAnswerLimit, &status, failed);
  if (!value) {
    // Not opened as a record, or not read to its end this time: nothing to note, and the next
    // look reads it again.
    if (status.st_size < 0 || failed != 0) return std::nullopt;
    UnreadableAnswerFile seen = noted(status);
    seen.spacing = std::max(kFirstParseSpacing, unreadable.spacing * 2);
    seen.parse_again_at = now + seen.spacing;
    unreadable = seen;
    return std::nullopt;
  }
  // Removed before it is judged, so an answer that cannot be used is not read again.
  platform::remove_entry_at(*outbox, name);
  std::optional<AiAppAnswer> answer = answer_from_json(*value);
  // One naming another request is no answer to this one.
  if (!answer || answer->request_id != id) return std::nullopt;
  return answer;
}

std::optional<AiAppAnswer> take_answer(const std::string& id, UnreadableAnswerFile& unreadable) {
  if (!is_request_id(id)) return std::nullopt;
  const std::optional<Mailbox> mailbox = mailbox_or_none();
  if (!mailbox) return std::nullopt;
  return take_answer(*mailbox, id, unreadable);
}

std::optional<AiAppAnswer> take_answer(const std::string& id) {
  UnreadableAnswerFile none;
  return take_answer(id, none);
}

bool withdraw_request(const Mailbox& mailbox, const std::string& id,
                      std::chrono::milliseconds lock_wait) {
  if (!is_request_id(id)) return false;
  const std::optional<DirectoryHandle> inbox = open_folder_quietly(mailbox, kInbox);
  if (!inbox) return false;
  const std::string name = record_name(id);
  const UniqueFd descriptor = platform::open_entry_at(*inbox, name);
  if (!descriptor) return false;
  // Waits while the workspace application holds the lock for its claim, but not for ever: a
  // lock held longer is taken for a claim.
  if (!platform::lock_within(descriptor.get(), lock_wait)) return false;
  if (!still_names(descriptor.get(), *inbox, name)) return false;
  if (!platform::remove_entry_at(*inbox, name)) return false;
  // The user hears that nothing was asked: a power cut must not bring the request back.
  platform::flush_folder(*inbox);
  return true;
}

bool withdraw_request(const std::string& id, std::chrono::milliseconds lock_wait) {
  if (!is_request_id(id)) return false;
  const std::optional<Mailbox> mailbox = mailbox_or_none();
  return mailbox && withdraw_request(*mailbox, id, lock_wait);
}

bool withdraw_request(const std::string& id) {
  return withdraw_request(id, kDefaultLockWait);
}

void say_workspace_open(const Mailbox& mailbox) {
  WorkspaceOpenRecord record;
  record.at = now_in_seconds();
  record.pid = platform::current_process_id();
  write_whole(mailbox.root, kOpenRecord, json_text(open_record_to_json(record)));
}

void say_workspace_open() {
  say_workspace_open(*open_mailbox(MailboxUse::make));
}

void say_workspace_closed() {
  (void)usable_home();
  try {
    if (std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look)) {
      if (platform::remove_entry_at(mailbox->root, kOpenRecord)) {
        platform::flush_folder(mailbox->root);
      }
    }
  } catch (const std::runtime_error&) {
    // A mailbox that is not used, or could not be reached now, holds no record to remove.
  }
}

std::vector<std::string> waiting_request_ids(const Mailbox& mailbox) {
  std::vector<std::string> ids;
  const std::optional<DirectoryHandle> inbox =
      open_exchange_folder(mailbox, kInbox, MailboxUse::look);
  if (!inbox) return ids;
  for (std::string& name : platform::entry_names(*inbox)) {
    const fs::path file(name);
    if (file.extension() != ".json") continue;
    std::string stem = file.stem().string();
    if (is_request_id(stem)) ids.push_back(std::move(stem));
  }
  return ids;
}

std::vector<std::string> waiting_request_ids() {
  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look);
  if (!mailbox) return {};
  return waiting_request_ids(*mailbox);
}

std::optional<AiAppRequest> take_request(const Mailbox& mailbox, const std::string& id) {
  if (!is_request_id(id)) return std::nullopt;
  const std::optional<DirectoryHandle> taken =
      open_exchange_folder(mailbox, kTaken, MailboxUse::make);
  const std::optional<DirectoryHandle> inbox =
      open_exchange_folder(mailbox, kInbox, MailboxUse::look);
  if (!inbox) return std::nullopt;
  const std::string name = record_name(id);

  UniqueFd descriptor = platform::open_entry_at(*inbox, name);
  if (!descriptor) {
    // A link in the inbox is nobody's request; remove the link, never what it points to.
    if (errno == ELOOP) platform::remove_entry_at(*inbox, name);
    return std::nullopt;
  }
  const std::optional<struct stat> opened = platform::status_of(descriptor.get());
  if (!opened || !platform::is_own_regular_file(*opened) ||
      static_cast<std::uintmax_t>(opened->st_size) > kRequestLimit) {
    descriptor.reset();
    platform::remove_tree_at(*inbox, name);
    return std::nullopt;
  }
  const struct stat& status = *opened;
  // Without waiting: a bridge holding the lock is withdrawing this request.
  if (!platform::lock_within(descriptor.get(), std::chrono::milliseconds(0))) return std::nullopt;
  if (!still_names(descriptor.get(), *inbox, name)) return std::nullopt;
  if (platform::rename_at(*inbox, name, *taken, name) != 0) return std::nullopt;
  // Claimed for good before anything is done for it: after a power cut it must not wait in the
  // inbox again, to be done twice.
  platform::flush_folder(*inbox);
  platform::remove_entry_at(*taken, name);
  // The content comes through the descriptor, which still holds the moved file.
  const std::optional<std::string> text = platform::read_to_end(descriptor.get(), kRequestLimit);
  descriptor.reset();

  if (!text) return std::nullopt;
  const std::optional<nlohmann::json> value = parsed_object(*text);
  if (!value) return std::nullopt;
  std::optional<AiAppRequest> request = request_from_json(*value);
  if (!request || request->id != id) return std::nullopt;
  if (!seconds_of(request->sent_at)) request->sent_at = timestamp_of(status.st_mtime);
  return request;
}

std::optional<AiAppRequest> take_request(const std::string& id) {
  if (!is_request_id(id)) return std::nullopt;
  return take_request(*open_mailbox(MailboxUse::make), id);
}

bool is_request_stale(const AiAppRequest& request, std::chrono::seconds max_age) {
  const std::optional<std::int64_t> sent = seconds_of(request.sent_at);
  if (!sent) return true;
  // Timestamp text spans years 0 to 9999, so neither the age nor its negation can overflow.
  const std::int64_t age = now_in_seconds() - *sent;
  if (age > max_age.count()) return true;
  return age < 0 && -age > max_age.count();
}

void leave_answer(const Mailbox& mailbox, const AiAppAnswer& answer) {
  if (!is_request_id(answer.request_id)) return;
  const std::string text = json_text(answer_to_json(answer));
  // No bridge would ever collect it; it would only wait out its time beside it.
  if (text.size() > kAnswerLimit) throw std::runtime_error(kAnswerTooLarge);
  const std::optional<DirectoryHandle> outbox =
      open_exchange_folder(mailbox, kOutbox, MailboxUse::make);
  write_whole(*outbox, record_name(answer.request_id), text);
}

void leave_answer(const AiAppAnswer& answer) {
  if (!is_request_id(answer.request_id)) return;
  leave_answer(*open_mailbox(MailboxUse::make), answer);
}

void discard_stale_answers(const Mailbox& mailbox, std::chrono::seconds max_age) {
  const struct timespec now = platform::wall_clock_now();
  std::exception_ptr first_refusal;
  for (const char* name : {kOutbox, kInbox, kTaken}) {
    std::optional<DirectoryHandle> folder;
    try {
      folder = open_exchange_folder(mailbox, name, MailboxUse::look);
    } catch (const FolderRefused&) {
      // The other folders are still cleared; the refusal is told at the end.
      if (!first_refusal) first_refusal = std::current_exception();
      continue;
    }
    if (!folder) continue;
    for (const std::string& entry : platform::entry_names(*folder)) {
      // The entry's own time: a link is judged, and removed, as the link it is.
      const std::optional<struct stat> status = platform::status_at(*folder, entry);
      if (!status) continue;
      if (!is_older_than(now, platform::modification_time(*status), max_age)) continue;
      if (S_ISDIR(status->st_mode)) {
        platform::remove_empty_folder_at(*folder, entry);
      } else {
        platform::remove_entry_at(*folder, entry);
      }
    }
  }
  if (first_refusal) std::rethrow_exception(first_refusal);
}

void discard_stale_answers(std::chrono::seconds max_age) {
  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::look);
  if (!mailbox) return;
  discard_stale_answers(*mailbox, max_age);
}

}  // namespace lanternfold::agents
