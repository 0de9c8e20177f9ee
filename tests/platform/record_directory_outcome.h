// How ensure_record_directory ended, as text a test compares: shared by the portable and the
// Linux-only record-folder tests.
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "platform/record_directory.h"
#include "platform/staged_files.h"

namespace lanternfold::platform {

// "" when the folder is there, "DiskFull" for a full disk, else the error's message.
inline std::string error_of(const std::filesystem::path& directory) {
  try {
    ensure_record_directory(directory);
  } catch (const DiskFull&) {
    return "DiskFull";
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

}  // namespace lanternfold::platform
