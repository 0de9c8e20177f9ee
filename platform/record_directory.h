// Folders for records, and unguessable random text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace lanternfold::platform {

// Makes sure `directory` exists, creating missing ancestors after a free-space check.
// Throws DiskFull or a runtime error with a user sentence.
void ensure_record_directory(const std::filesystem::path& directory);

// 2 * byte_count lower-case hexadecimal digits from the system's cryptographic generator.
std::string secure_random_hex(std::size_t byte_count);

}  // namespace lanternfold::platform
