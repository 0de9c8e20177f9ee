// The calls the mailbox makes on its open record files, and on the process a record names.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace lanternfold::platform {

// The status of the open file (asked again while a signal interrupts it), or nothing with errno
// set when it cannot be read.
std::optional<struct stat> status_of(int descriptor) noexcept;

// The rest of the open file, or nothing: with errno set when reading fails, or 0 when it holds
// more than `limit` bytes.
std::optional<std::string> read_to_end(int descriptor, std::size_t limit);

// Takes the exclusive lock on the open file, trying again at short, growing intervals for at
// most `limit` (none: one try). False when it stays held elsewhere or cannot be taken.
bool lock_within(int descriptor, std::chrono::milliseconds limit) noexcept;

// True when a process with this id exists, another user's included.
bool is_process_alive(std::int64_t pid) noexcept;

// The last modification recorded in `status`, to the nanosecond.
struct timespec modification_time(const struct stat& status) noexcept;

// The time of day now, as the file system dates files.
struct timespec wall_clock_now() noexcept;

}  // namespace lanternfold::platform
