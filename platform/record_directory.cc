/*
 * Creates record folders and makes random hexadecimal text. Folder creation returns early when the
 * folder is there, then measures free space at the nearest existing ancestor, and only then makes
 * the missing levels. A full disk or quota becomes DiskFull whichever step finds it; other
 * creation failures become a runtime error.
 */
#include "platform/record_directory.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/free_space.h"
#include "platform/staged_files.h"

namespace lanternfold::platform {
namespace {

// The path itself when it exists, else its nearest existing ancestor; for a relative single
// name that does not exist, the name itself.
std::filesystem::path nearest_existing(const std::filesystem::path& directory) {
  std::filesystem::path probe = directory;
  for (;;) {
    const std::filesystem::path parent = probe.parent_path();
    // The parent of "records" is empty and the parent of "/" is "/" itself; without this stop the
    // climb would lose the name or never end.
    if (parent.empty() || probe == parent) break;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::status(probe, error))) break;
    probe = parent;
  }
  return probe;
}

}  // namespace

void ensure_record_directory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return;

  const std::filesystem::path probe = nearest_existing(directory);
  if (!probe.empty() && !has_space_for(probe, kFreeSpaceMargin)) throw DiskFull();

  std::filesystem::create_directories(directory, error);
  if (!error) return;
  // Space can run out after the check above. EDQUOT has no std::errc name, so it is compared as a
  // generic condition.
  if (error == std::errc::no_space_on_device ||
      error.default_error_condition() == std::error_condition(EDQUOT, std::generic_category())) {
    throw DiskFull();
  }
  throw std::runtime_error(
      "Lanternfold could not make the folder it keeps this record in, so nothing was saved.");
}

std::string secure_random_hex(std::size_t byte_count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes(byte_count, '\0');
  if (byte_count > 0) ::arc4random_buf(bytes.data(), byte_count);
  std::string text;
  text.reserve(byte_count * 2);
  for (const char c : bytes) {
    // As unsigned char, 0xa7 gives indexes 10 and 7, so "a7"; a negative char would index before
    // the digits.
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace lanternfold::platform
