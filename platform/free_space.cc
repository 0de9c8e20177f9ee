/*
 * Compares the bytes the backend reports free on a volume with the caller's need.
 */
#include "platform/free_space.h"

#include <optional>

#include "platform/backend.h"

namespace lanternfold::platform {

namespace {

bool holds(std::optional<std::uintmax_t> available, std::uintmax_t required) {
  // Equality passes: 4096 bytes left meet a need of 4096. kFreeSpaceMargin is not added here.
  return !available || *available >= required;
}

}  // namespace

bool has_space_for(const std::filesystem::path& on_volume, std::uintmax_t required) {
  return holds(backend::available_bytes(on_volume.c_str()), required);
}

bool has_space_for(int descriptor_on_volume, std::uintmax_t required) {
  return holds(backend::available_bytes(descriptor_on_volume), required);
}

}  // namespace lanternfold::platform
