#include "platform/staged_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include "platform/backend.h"
#include "platform/free_space.h"
#include "platform/unique_fd.h"

namespace lanternfold::platform {
namespace {

bool is_out_of_space(int error) {
  return error == ENOSPC || error == EDQUOT;
}

std::uint64_t next_staged_number() {
  static std::mutex guard;
  static std::mt19937_64 generator = [] {
    std::random_device device;
    return std::mt19937_64(static_cast<std::uint64_t>(device()));
  }();
  std::lock_guard<std::mutex> lock(guard);
  return generator();
}

// Asks the drive to write the file out; the plain fsync is the fallback where the full flush
// is refused. Neither failure is reported: the data was handed to the system already.
void flush_to_drive(int descriptor) {
  if (!backend::full_flush(descriptor)) ::fsync(descriptor);
}

void flush_file(const std::filesystem::path& file) {
  UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (descriptor) flush_to_drive(descriptor.get());
}

// Makes the rename itself durable, with the drive's cache emptied as for the file. The move
// has happened by then, so a failed flush is not turned into a failed save.
void flush_directory(const std::filesystem::path& directory) {
  UniqueFd descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (descriptor) flush_to_drive(descriptor.get());
}

// The folder a destination lies in; a bare name lies in the current folder.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return folder;
}

std::string staged_name_for(const std::string& name) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(next_staged_number()));
  return "." + name + ".lm-tmp-" + digits;
}

bool is_part_leftover(const std::string& name, const std::string& prefix) {
  constexpr std::string_view kSuffix = ".part";
  return name.size() >= 6 && name.starts_with(prefix) && name.ends_with(kSuffix);
}

[[noreturn]] void throw_commit_failure(int error) {
  if (is_out_of_space(error)) throw DiskFull();
  throw std::runtime_error("The file could not be committed atomically: " +
                           std::system_category().message(error));
}

// A volume or system without an exclusive rename (FAT, exFAT and SMB volumes on macOS, older
// Linux file systems) says so with one of these.
bool lacks_exclusive_rename(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Moves `from` to `to` only when `to` does not exist. Where the volume has no exclusive rename,
// a hard link is just as atomic and exclusive; once it stands the move has happened, and a
// source name left behind is only a leftover. 0 or the errno.
int move_exclusively(const char* from, const char* to) {
  const int error = backend::rename_exclusive(from, to);
  if (error == 0 || !lacks_exclusive_rename(error)) return error;
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

bool is_write_protected(const std::filesystem::path& destination) {
  struct stat status {};
  if (::stat(destination.c_str(), &status) != 0) return false;
  if (backend::has_write_protection_flags(destination.c_str(), status)) return true;
  if (::access(destination.c_str(), W_OK) == 0) return false;
  return errno != ENOENT;
}

}  // namespace

std::filesystem::path staged_sibling_path(const std::filesystem::path& destination) {
  std::error_code error;
  std::uintmax_t required = kFreeSpaceMargin;
  const std::uintmax_t size = std::filesystem::file_size(destination, error);
  if (!error) required += size;

  if (!has_space_for(folder_of(destination), required)) throw DiskFull();
  return destination.parent_path() / staged_name_for(destination.filename().string());
}

void write_file_durably(const std::filesystem::path& staged, std::string_view bytes) {
  if (!has_space_for(folder_of(staged), bytes.size() + kFreeSpaceMargin)) throw DiskFull();

  errno = 0;
  std::ofstream stream(staged, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!stream.is_open()) {
    if (is_out_of_space(errno)) throw DiskFull();
    throw std::runtime_error("A staged file could not be created.");
  }
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.flush();
  if (!stream) {
    const int error = errno;
    stream.close();
    if (is_out_of_space(error)) {
      // A part-written file on a full disk only takes space the user needs back.
      std::error_code ignored;
      std::filesystem::remove(staged, ignored);
      throw DiskFull();
    }
    throw std::runtime_error("A staged file could not be written completely.");
  }
  stream.close();

  flush_file(staged);
}

void commit_staged_file(const std::filesystem::path& staged,
                        const std::filesystem::path& destination, StagedCommitMode mode,
                        bool is_document) {
  const bool replace = mode == StagedCommitMode::replace;
  if (is_document) {
    flush_file(staged);
    if (replace) {
      if (is_write_protected(destination)) {
        throw DocumentWriteConflict(
            document_write_protected_message(destination.filename().string()), 2);
      }
      carry_document_metadata(destination, staged);
    }
  }

  if (replace) {
    if (::rename(staged.c_str(), destination.c_str()) != 0) throw_commit_failure(errno);
  } else {
    const int error = move_exclusively(staged.c_str(), destination.c_str());
    if (error == EEXIST)
      throw std::runtime_error("A file already exists at the chosen destination.");
    if (error != 0) throw_commit_failure(error);
  }

  flush_directory(folder_of(destination));
}

void discard_staged_file(const std::filesystem::path& staged) noexcept {
  try {
    std::error_code error;
    std::filesystem::remove(staged, error);

    // Leftovers such as ".<staged>.1.part" that a writer of the staged file may have made.
    const std::string prefix = staged.filename().string() + ".";
    std::filesystem::directory_iterator entry(folder_of(staged), error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (is_part_leftover(name, prefix)) {
        std::filesystem::remove(entry->path(), error);
        if (error) break;
      }
    }
  } catch (...) {
    // Running out of memory for a path is no reason to fail a clean-up.
  }
}

void carry_document_metadata(const std::filesystem::path& from,
                             const std::filesystem::path& to) noexcept {
  // Every step is best effort: losing a permission bit or an attribute is no reason to lose
  // the user's new content.
  struct stat status {};
  if (::stat(from.c_str(), &status) != 0) return;

  bool copied = false;
  {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CLOEXEC));
    if (source && target) copied = backend::copy_metadata(source.get(), target.get());
  }
  if (!copied) ::chmod(to.c_str(), status.st_mode & 07777);
  // The replacement is a new version: it gets the moment of the change, not the old times.
  ::utimes(to.c_str(), nullptr);
  backend::set_birth_time(to.c_str(), status);
}

std::string document_write_protected_message(std::string_view file_name) {
  std::string message(file_name);
  message +=
      " is marked read-only or locked on this computer, so Lanternfold did not change it and "
      "nothing was written. If it should change, allow changes to it (";
  message += "in Finder's Get Info";
  message += "), then prepare the change again.";
  return message;
}

std::string staged_sibling_name(const DirectoryHandle& folder, const std::string& name) {
  std::uintmax_t required = kFreeSpaceMargin;
  if (const std::optional<struct stat> status = status_at(folder, name);
      status && S_ISREG(status->st_mode)) {
    required += static_cast<std::uintmax_t>(status->st_size);
  }
  if (!has_space_for(folder.fd(), required)) throw DiskFull();
  return staged_name_for(name);
}

void write_file_durably(const DirectoryHandle& folder, const std::string& staged,
                        int staged_descriptor, std::string_view bytes) {
  if (!has_space_for(folder.fd(), bytes.size() + kFreeSpaceMargin)) throw DiskFull();
  while (!bytes.empty()) {
    const ssize_t written = ::write(staged_descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (is_out_of_space(error)) {
        // A part-written file on a full disk only takes space the user needs back.
        remove_entry_at(folder, staged);
        throw DiskFull();
      }
      throw std::runtime_error("A staged file could not be written completely.");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  flush_to_drive(staged_descriptor);
}

void commit_staged_file(const DirectoryHandle& folder, const std::string& staged,
                        const std::string& name) {
  if (const int error = rename_at(folder, staged, folder, name); error != 0) {
    throw_commit_failure(error);
  }
  flush_folder(folder);
}

void discard_staged_file(const DirectoryHandle& folder, const std::string& staged) noexcept {
  try {
    remove_entry_at(folder, staged);
    const std::string prefix = staged + ".";
    for (const std::string& name : entry_names(folder)) {
      if (is_part_leftover(name, prefix) && !remove_entry_at(folder, name)) break;
    }
  } catch (...) {
    // A listing that cannot be read, or no memory for it, is no reason to fail a clean-up.
  }
}

}  // namespace lanternfold::platform
