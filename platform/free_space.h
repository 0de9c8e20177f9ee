// The free-space check shared by the platform layer's writers. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <filesystem>

namespace lanternfold::platform {

// Room every write keeps free beyond what it needs, so a nearly full disk is reported in words
// before it truncates anything.
inline constexpr std::uintmax_t kFreeSpaceMargin = 1024 * 1024;

// False only when the volume answered and has less than `required` for an ordinary user; a
// volume that cannot be asked is not held against the caller.
bool has_space_for(const std::filesystem::path& on_volume, std::uintmax_t required);

// The same for the volume of an open file or folder.
bool has_space_for(int descriptor_on_volume, std::uintmax_t required);

}  // namespace lanternfold::platform
