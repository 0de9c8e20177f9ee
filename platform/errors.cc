/*
 * Gives each exception its text, which std::runtime_error copies and returns from what().
 * SandboxRefused and VolumeUnsuitable pass theirs through FolderRefused, so a catch for either
 * must stand before one for FolderRefused.
 */
#include "platform/errors.h"

#include <utility>

namespace lanternfold::platform {

namespace {

// Promises that nothing was lost, so DiskFull fits only where the earlier content is still intact.
constexpr const char kDiskFullMessage[] =
    "The disk is full, so Lanternfold could not save this change. Nothing was lost: free some "
    "space on this computer, then try again.";
// Quoted word for word in errors.h; change both together.
constexpr const char kHomeUnusableMessage[] = "Unable to resolve application data directory";

}  // namespace

DiskFull::DiskFull() : std::runtime_error(kDiskFullMessage) {}
// Defined out of line, as the other destructors are, so that under the Itanium C++ ABI the vtable
// and type info are emitted here alone.
DiskFull::~DiskFull() = default;

DocumentWriteConflict::DocumentWriteConflict(const std::string& message, std::int32_t reason)
    : std::runtime_error(message), reason(reason) {}
DocumentWriteConflict::~DocumentWriteConflict() = default;

FolderRefused::FolderRefused(const std::string& message) : std::runtime_error(message) {}
FolderRefused::~FolderRefused() = default;

SandboxRefused::SandboxRefused(const std::string& message) : FolderRefused(message) {}
SandboxRefused::~SandboxRefused() = default;

// In `format(std::move(format))` the outer name is the member and the inner one the by-value
// parameter, which is empty or unspecified afterwards.
VolumeUnsuitable::VolumeUnsuitable(const std::string& message, std::string format, VolumeLack lack)
    : FolderRefused(message), format(std::move(format)), lack(lack) {}
VolumeUnsuitable::~VolumeUnsuitable() = default;

HomeUnusable::HomeUnusable() : std::runtime_error(kHomeUnusableMessage) {}
HomeUnusable::~HomeUnusable() = default;

}  // namespace lanternfold::platform
