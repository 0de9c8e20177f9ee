#include "agents/mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "agents/json_text.h"
#include "agents/record_text.h"
#include "platform/backend.h"
#include "platform/directory_handle.h"
#include "platform/record_directory.h"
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
constexpr std::size_t kReadBufferSize = 16'384;
constexpr std::chrono::milliseconds kDefaultLockWait{1000};
constexpr std::chrono::milliseconds kLongestLockWait = std::chrono::hours(24 * 365);
constexpr const char kWriteFailure[] = "Lanternfold could not keep an AI app's request.";
constexpr const char kBadRequestId[] = "A request needs its own id.";
constexpr const char kFolderFailure[] =
    "Lanternfold could not make the folder it keeps this record in, so nothing was saved.";
constexpr const char kRequestTooLarge[] =
    "This request is too large for Lanternfold, so nothing was asked of it.";
constexpr const char kAnswerTooLarge[] =
    "This answer is too large for an AI app to collect (more than 8 MiB), so it was not left.";

// The folders from the home down to the root's parent, and the root itself.
constexpr const char* kPathToRoot[] = {"Library", "Application Support", "Lanternfold"};
constexpr const char kRootName[] = "AI Apps";
constexpr const char kInbox[] = "inbox";
constexpr const char kOutbox[] = "outbox";
constexpr const char kTaken[] = "taken";
constexpr const char kOpenRecord[] = "open.json";

enum class Make : bool { no, yes };

// The mailbox root, reached from the home through checked folders; with Make::yes the missing
// ones are made 0700. Nothing when a folder is missing and nothing is to be made.
std::optional<DirectoryHandle> open_root(Make make) {
  (void)platform::application_data_directory();  // throws without a home
  std::optional<DirectoryHandle> folder =
      platform::open_trusted_folder(platform::home_directory().value());
  if (!folder) {
    // The home is the user's to make; a mailbox is never made in its place.
    if (make == Make::yes) throw std::runtime_error(kFolderFailure);
    return std::nullopt;
  }
  for (const char* level : kPathToRoot) {
    folder = platform::open_trusted_folder_at(*folder, level, make == Make::yes);
    if (!folder) return std::nullopt;
  }
  return platform::open_private_folder_at(*folder, kRootName, make == Make::yes);
}

// One of the exchange folders under an open root.
std::optional<DirectoryHandle> open_folder(const DirectoryHandle& root, const char* name,
                                           Make make) {
  return platform::open_private_folder_at(root, name, make == Make::yes);
}

// For the bridge's looks while it waits: a refused folder answers like a missing one.
std::optional<DirectoryHandle> open_folder_quietly(const char* name) {
  try {
    std::optional<DirectoryHandle> root = open_root(Make::no);
    if (!root) return std::nullopt;
    return open_folder(*root, name, Make::no);
  } catch (const FolderRefused&) {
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
  if (!created) throw std::runtime_error(kWriteFailure);
  try {
    platform::write_file_durably(folder, staged, created.get(), text);
    created.reset();
    platform::commit_staged_file(folder, staged, name);
  } catch (...) {
    platform::discard_staged_file(folder, staged);
    throw;
  }
}

std::optional<std::string> read_to_end(int descriptor, std::size_t limit) {
  std::string text;
  char buffer[kReadBufferSize];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return text;
    // The file may have grown since its size was checked.
    if (static_cast<std::size_t>(count) > limit - text.size()) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// An open regular file of the user's, no larger than `limit`.
struct OpenRecord {
  UniqueFd descriptor;
  struct stat status {};
};

std::optional<OpenRecord> open_record_at(const DirectoryHandle& folder, const std::string& name,
                                         std::size_t limit) {
  OpenRecord record{platform::open_entry_at(folder, name), {}};
  if (!record.descriptor) return std::nullopt;
  if (::fstat(record.descriptor.get(), &record.status) != 0 ||
      !platform::is_own_regular_file(record.status) ||
      static_cast<std::uintmax_t>(record.status.st_size) > limit) {
    return std::nullopt;
  }
  return record;
}

bool is_process_alive(std::int64_t pid) {
  // Beyond pid_t a cast would wrap to another process, or to -1, which means every process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// True when `name` in `folder` still names the very file open at `descriptor`.
bool still_names(int descriptor, const DirectoryHandle& folder, const std::string& name) {
  struct stat open_status {};
  if (::fstat(descriptor, &open_status) != 0) return false;
  const std::optional<struct stat> path_status = platform::status_at(folder, name);
  if (!path_status) return false;
  return open_status.st_dev == path_status->st_dev && open_status.st_ino == path_status->st_ino;
}

// The withdrawal's wait for the request's lock. flock has no time-out, so the blocking call
// runs on a helper thread; the caller stops waiting at its limit, and a lock that comes later
// is let go at once, so that the claimer gets it.
struct LockWait {
  std::mutex mutex;
  std::condition_variable finished_or_abandoned;
  UniqueFd descriptor;
  bool finished = false;
  bool locked = false;
  bool abandoned = false;
};

// The descriptor, locked, or nothing when the lock was still held after `limit`.
std::shared_ptr<LockWait> lock_within(UniqueFd descriptor, std::chrono::milliseconds limit) {
  // The wait is measured in the clock's nanoseconds: a longer limit would overflow there.
  limit = std::min(limit, kLongestLockWait);
  auto wait = std::make_shared<LockWait>();
  wait->descriptor = std::move(descriptor);
  if (::flock(wait->descriptor.get(), LOCK_EX | LOCK_NB) == 0) return wait;
  if (errno != EWOULDBLOCK && errno != EINTR) return nullptr;
  try {
    std::thread([wait] {
      int result = 0;
      while ((result = ::flock(wait->descriptor.get(), LOCK_EX)) != 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> guard(wait->mutex);
      wait->finished = true;
      wait->locked = result == 0;
      if (wait->abandoned) wait->descriptor.reset();
      wait->finished_or_abandoned.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to wait with: as if the lock stayed held
  }
  std::unique_lock<std::mutex> guard(wait->mutex);
  if (!wait->finished_or_abandoned.wait_for(guard, limit, [&] { return wait->finished; })) {
    wait->abandoned = true;
    return nullptr;
  }
  if (!wait->locked) return nullptr;
  return wait;
}

UnreadableAnswerFile noted(const struct stat& status) {
  const struct timespec modified = platform::backend::modification_time(status);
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

std::string new_request_id() {
  return platform::secure_random_hex(16);
}

bool is_workspace_open(std::chrono::seconds max_age) {
  const std::optional<DirectoryHandle> root = open_root(Make::no);
  if (!root) return false;
  std::optional<OpenRecord> file = open_record_at(*root, kOpenRecord, kOpenRecordLimit);
  if (!file) return false;
  const std::optional<std::string> text = read_to_end(file->descriptor.get(), kOpenRecordLimit);
  file.reset();
  if (!text) return false;
  const std::optional<nlohmann::json> record = parsed_object(*text);
  if (!record) return false;
  const auto pid = record->find("pid");
  const auto at = record->find("at");
  if (pid == record->end() || at == record->end() || !pid->is_number_integer() ||
      !at->is_number_integer()) {
    return false;
  }
  // A record dated so far back or ahead that the age overflows is simply not fresh.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_in_seconds(), at->get<std::int64_t>(), &age)) return false;
  if (age > max_age.count()) return false;
  // A left-behind record dated far ahead would otherwise pass for open for years.
  if (age < 0 && -(age + 1) >= max_age.count()) return false;
  return is_process_alive(pid->get<std::int64_t>());
}

void leave_request(const AiAppRequest& request) {
  if (!is_request_id(request.id)) throw std::invalid_argument(kBadRequestId);
  const std::string text = json_text(request_to_json(request));
  // The workspace application would delete it unread, and the bridge wait for nothing.
  if (text.size() > kRequestLimit) throw RequestTooLarge();
  std::optional<DirectoryHandle> root = open_root(Make::yes);
  std::optional<DirectoryHandle> inbox = open_folder(*root, kInbox, Make::yes);
  write_whole(*inbox, record_name(request.id), text);
}

std::optional<AiAppAnswer> take_answer(const std::string& id, UnreadableAnswerFile& unreadable) {
  if (!is_request_id(id)) return std::nullopt;
  (void)ai_apps_directory();  // without a home this throws, as every operation does
  const std::optional<DirectoryHandle> outbox = open_folder_quietly(kOutbox);
  if (!outbox) return std::nullopt;
  const std::string name = record_name(id);
  std::optional<OpenRecord> file = open_record_at(*outbox, name, kAnswerLimit);
  if (!file) return std::nullopt;
  const UnreadableAnswerFile seen = noted(file->status);
  if (same_file(unreadable, seen)) return std::nullopt;
  const std::optional<std::string> text = read_to_end(file->descriptor.get(), kAnswerLimit);
  file.reset();
  if (!text) return std::nullopt;
  const std::optional<nlohmann::json> value = parsed_object(*text);
  if (!value) {
    unreadable = seen;
    return std::nullopt;
  }
  // Removed before it is judged, so an answer that cannot be used is not read again.
  platform::remove_entry_at(*outbox, name);
  return answer_from_json(*value);
}

std::optional<AiAppAnswer> take_answer(const std::string& id) {
  UnreadableAnswerFile none;
  return take_answer(id, none);
}

bool withdraw_request(const std::string& id, std::chrono::milliseconds lock_wait) {
  if (!is_request_id(id)) return false;
  (void)ai_apps_directory();
  const std::optional<DirectoryHandle> inbox = open_folder_quietly(kInbox);
  if (!inbox) return false;
  const std::string name = record_name(id);
  UniqueFd descriptor = platform::open_entry_at(*inbox, name);
  if (!descriptor) return false;
  // Waits while the workspace application holds the lock for its claim, but not for ever: a
  // lock held longer is taken for a claim.
  const std::shared_ptr<LockWait> locked = lock_within(std::move(descriptor), lock_wait);
  if (!locked) return false;
  if (!still_names(locked->descriptor.get(), *inbox, name)) return false;
  return platform::remove_entry_at(*inbox, name);
}

bool withdraw_request(const std::string& id) {
  return withdraw_request(id, kDefaultLockWait);
}

void say_workspace_open() {
  nlohmann::json record = nlohmann::json::object();
  record["at"] = now_in_seconds();
  record["pid"] = static_cast<std::int64_t>(::getpid());
  const std::string text = json_text(record);
  std::optional<DirectoryHandle> root = open_root(Make::yes);
  write_whole(*root, kOpenRecord, text);
}

void say_workspace_closed() {
  (void)ai_apps_directory();
  try {
    if (std::optional<DirectoryHandle> root = open_root(Make::no)) {
      platform::remove_entry_at(*root, kOpenRecord);
    }
  } catch (const FolderRefused&) {
    // A mailbox that is not used holds no record of ours to remove.
  }
}

std::vector<std::string> waiting_request_ids() {
  std::vector<std::string> ids;
  const std::optional<DirectoryHandle> root = open_root(Make::no);
  if (!root) return ids;
  const std::optional<DirectoryHandle> inbox = open_folder(*root, kInbox, Make::no);
  if (!inbox) return ids;
  for (std::string& name : platform::entry_names(*inbox)) {
    const fs::path file(name);
    if (file.extension() != ".json") continue;
    std::string stem = file.stem().string();
    if (is_request_id(stem)) ids.push_back(std::move(stem));
  }
  return ids;
}

std::optional<AiAppRequest> take_request(const std::string& id) {
  if (!is_request_id(id)) return std::nullopt;
  const std::optional<DirectoryHandle> root = open_root(Make::yes);
  const std::optional<DirectoryHandle> taken = open_folder(*root, kTaken, Make::yes);
  const std::optional<DirectoryHandle> inbox = open_folder(*root, kInbox, Make::no);
  if (!inbox) return std::nullopt;
  const std::string name = record_name(id);

  UniqueFd descriptor = platform::open_entry_at(*inbox, name);
  if (!descriptor) {
    // A link in the inbox is nobody's request; remove the link, never what it points to.
    if (errno == ELOOP) platform::remove_entry_at(*inbox, name);
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || !platform::is_own_regular_file(status) ||
      static_cast<std::uintmax_t>(status.st_size) > kRequestLimit) {
    descriptor.reset();
    platform::remove_tree_at(*inbox, name);
    return std::nullopt;
  }
  // Without waiting: a bridge holding the lock is withdrawing this request.
  if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (!still_names(descriptor.get(), *inbox, name)) return std::nullopt;
  if (platform::rename_at(*inbox, name, *taken, name) != 0) return std::nullopt;
  platform::remove_entry_at(*taken, name);
  // The content comes through the descriptor, which still holds the moved file.
  const std::optional<std::string> text = read_to_end(descriptor.get(), kRequestLimit);
  descriptor.reset();

  if (!text) return std::nullopt;
  const std::optional<nlohmann::json> value = parsed_object(*text);
  if (!value) return std::nullopt;
  std::optional<AiAppRequest> request = request_from_json(*value);
  if (!request || request->id != id) return std::nullopt;
  if (!seconds_of(request->sent_at)) request->sent_at = timestamp_of(status.st_mtime);
  return request;
}

bool is_request_stale(const AiAppRequest& request, std::chrono::seconds max_age) {
  const std::optional<std::int64_t> sent = seconds_of(request.sent_at);
  if (!sent) return true;
  // Timestamp text spans years 0 to 9999, so neither the age nor its negation can overflow.
  const std::int64_t age = now_in_seconds() - *sent;
  if (age > max_age.count()) return true;
  return age < 0 && -age > max_age.count();
}

void leave_answer(const AiAppAnswer& answer) {
  if (!is_request_id(answer.request_id)) return;
  const std::string text = json_text(answer_to_json(answer));
  // No bridge would ever collect it; it would only wait out its time beside it.
  if (text.size() > kAnswerLimit) throw std::runtime_error(kAnswerTooLarge);
  std::optional<DirectoryHandle> root = open_root(Make::yes);
  std::optional<DirectoryHandle> outbox = open_folder(*root, kOutbox, Make::yes);
  write_whole(*outbox, record_name(answer.request_id), text);
}

void discard_stale_answers(std::chrono::seconds max_age) {
  const std::optional<DirectoryHandle> root = open_root(Make::no);
  if (!root) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const char* name : {kOutbox, kInbox, kTaken}) {
    const std::optional<DirectoryHandle> folder = open_folder(*root, name, Make::no);
    if (!folder) continue;
    for (const std::string& entry : platform::entry_names(*folder)) {
      // The entry's own time: a link is judged, and removed, as the link it is.
      const std::optional<struct stat> status = platform::status_at(*folder, entry);
      if (!status) continue;
      if (!is_older_than(now, platform::backend::modification_time(*status), max_age)) continue;
      if (S_ISDIR(status->st_mode)) {
        platform::remove_empty_folder_at(*folder, entry);
      } else {
        platform::remove_entry_at(*folder, entry);
      }
    }
  }
}

}  // namespace lanternfold::agents
