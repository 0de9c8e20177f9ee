#include "agents/mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "agents/json_text.h"
#include "agents/record_text.h"
#include "platform/record_directory.h"
#include "platform/staged_files.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

namespace lanternfold::agents {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr std::size_t kOpenRecordLimit = 65'536;
constexpr std::size_t kRequestLimit = 65'536;
constexpr std::size_t kAnswerLimit = 8'388'608;
constexpr std::size_t kReadBufferSize = 16'384;
constexpr const char kWriteFailure[] = "Lanternfold could not keep an AI app's request.";
constexpr const char kBadRequestId[] = "A request needs its own id.";

// Readers never follow a link out of the mailbox and never hang on a named pipe.
constexpr int kReaderFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

fs::path inbox_directory() {
  return ai_apps_directory() / "inbox";
}
fs::path outbox_directory() {
  return ai_apps_directory() / "outbox";
}
fs::path taken_directory() {
  return ai_apps_directory() / "taken";
}
fs::path open_record_path() {
  return ai_apps_directory() / "open.json";
}

// For files whose removal nobody waits on: what stays behind goes with the clean-up of old files.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

fs::path record_file(const fs::path& directory, const std::string& id) {
  return directory / (id + ".json");
}

std::int64_t now_in_seconds() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() / 1'000'000;
}

// Replaces all permission bits; a failed look-up or change is left for the next write.
void make_private(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;
  const mode_t mode = S_ISDIR(status.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return;
}

void ensure_private_directory(const fs::path& directory) {
  platform::ensure_record_directory(directory);
  make_private(ai_apps_directory());
  make_private(directory);
}

void write_whole(const fs::path& path, const nlohmann::json& value) {
  ensure_private_directory(path.parent_path());
  const fs::path staged = platform::staged_sibling_path(path);
  {
    // Created empty and private before any content goes in, so the mask can only narrow it.
    UniqueFd created(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!created) throw std::runtime_error(kWriteFailure);
  }
  try {
    const std::string text = json_text(value);
    platform::write_file_durably(staged, text);
    platform::commit_staged_file(staged, path, platform::StagedCommitMode::replace, false);
  } catch (...) {
    platform::discard_staged_file(staged);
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

std::optional<nlohmann::json> read_whole(const fs::path& path, std::size_t limit) {
  UniqueFd descriptor(::open(path.c_str(), kReaderFlags));
  if (!descriptor) return std::nullopt;
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > limit) {
    return std::nullopt;
  }
  std::optional<std::string> text = read_to_end(descriptor.get(), limit);
  descriptor.reset();
  if (!text) return std::nullopt;
  return parsed_object(*text);
}

bool is_process_alive(std::int64_t pid) {
  // Beyond pid_t a cast would wrap to another process, or to -1, which means every process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// True when `path` still names the very file open at `descriptor`.
bool still_names(int descriptor, const fs::path& path) {
  struct stat open_status {};
  struct stat path_status {};
  if (::fstat(descriptor, &open_status) != 0) return false;
  if (::lstat(path.c_str(), &path_status) != 0) return false;
  return open_status.st_dev == path_status.st_dev && open_status.st_ino == path_status.st_ino;
}

}  // namespace

fs::path ai_apps_directory() {
  return platform::application_data_directory() / "AI Apps";
}

std::string new_request_id() {
  return platform::secure_random_hex(16);
}

bool is_workspace_open(std::chrono::seconds max_age) {
  const std::optional<nlohmann::json> record = read_whole(open_record_path(), kOpenRecordLimit);
  if (!record) return false;
  const auto pid = record->find("pid");
  const auto at = record->find("at");
  if (pid == record->end() || at == record->end() || !pid->is_number_integer() ||
      !at->is_number_integer()) {
    return false;
  }
  // A record dated so far back that the age overflows is simply old.
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now_in_seconds(), at->get<std::int64_t>(), &age)) return false;
  if (age > max_age.count()) return false;
  return is_process_alive(pid->get<std::int64_t>());
}

void leave_request(const AiAppRequest& request) {
  if (!is_request_id(request.id)) throw std::invalid_argument(kBadRequestId);
  write_whole(record_file(inbox_directory(), request.id), request_to_json(request));
}

std::optional<AiAppAnswer> take_answer(const std::string& id) {
  if (!is_request_id(id)) return std::nullopt;
  const fs::path path = record_file(outbox_directory(), id);
  const std::optional<nlohmann::json> value = read_whole(path, kAnswerLimit);
  if (!value) return std::nullopt;
  // Removed before it is judged, so an answer that cannot be used is not read again.
  remove_quietly(path);
  return answer_from_json(*value);
}

bool withdraw_request(const std::string& id) {
  if (!is_request_id(id)) return false;
  const fs::path path = record_file(inbox_directory(), id);
  UniqueFd descriptor(::open(path.c_str(), kReaderFlags));
  if (!descriptor) return false;
  // Waits while the workspace application holds the lock for its claim.
  while (::flock(descriptor.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  if (!still_names(descriptor.get(), path)) return false;
  return ::unlink(path.c_str()) == 0;
}

void say_workspace_open() {
  nlohmann::json record = nlohmann::json::object();
  record["at"] = now_in_seconds();
  record["pid"] = static_cast<std::int64_t>(::getpid());
  write_whole(open_record_path(), record);
}

void say_workspace_closed() {
  remove_quietly(open_record_path());
}

std::vector<std::string> waiting_request_ids() {
  std::vector<std::string> ids;
  std::error_code error;
  fs::directory_iterator listing(inbox_directory(), error);
  if (error) return ids;
  for (const fs::directory_entry& entry : listing) {
    const fs::path name = entry.path().filename();
    if (name.extension() != ".json") continue;
    std::string stem = name.stem().string();
    if (is_request_id(stem)) ids.push_back(std::move(stem));
  }
  return ids;
}

std::optional<AiAppRequest> take_request(const std::string& id) {
  if (!is_request_id(id)) return std::nullopt;
  const fs::path path = record_file(inbox_directory(), id);
  const fs::path taken = record_file(taken_directory(), id);
  ensure_private_directory(taken_directory());

  UniqueFd descriptor(::open(path.c_str(), kReaderFlags));
  if (!descriptor) {
    // A link in the inbox is nobody's request; remove the link, never what it points to.
    if (errno == ELOOP) remove_quietly(path);
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uintmax_t>(status.st_size) > kRequestLimit) {
    descriptor.reset();
    std::error_code ignored;
    fs::remove_all(path, ignored);
    return std::nullopt;
  }
  // Without waiting: a bridge holding the lock is withdrawing this request.
  if (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (!still_names(descriptor.get(), path)) return std::nullopt;
  if (::rename(path.c_str(), taken.c_str()) != 0) return std::nullopt;
  remove_quietly(taken);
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
  write_whole(record_file(outbox_directory(), answer.request_id), answer_to_json(answer));
}

void discard_stale_answers(std::chrono::seconds max_age) {
  const fs::file_time_type now = fs::file_time_type::clock::now();
  for (const fs::path& directory : {outbox_directory(), inbox_directory(), taken_directory()}) {
    std::error_code error;
    fs::directory_iterator listing(directory, error);
    if (error) continue;
    for (const fs::directory_entry& entry : listing) {
      const fs::file_time_type modified = fs::last_write_time(entry.path(), error);
      if (error) continue;
      // remove() takes a folder only when it is empty.
      if (now - modified > max_age) fs::remove(entry.path(), error);
    }
  }
}

}  // namespace lanternfold::agents
