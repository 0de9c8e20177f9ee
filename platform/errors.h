// The exceptions the mailbox and the durable writes throw, on their own so that code catching
// them needs nothing else of the platform layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lanternfold::platform {

// The volume has no room for the write; the message is the sentence for the user.
class DiskFull : public std::runtime_error {
 public:
  DiskFull();
  ~DiskFull() override;
};

// A document the user protected was left unchanged; the message is the sentence for the user.
class DocumentWriteConflict : public std::runtime_error {
 public:
  DocumentWriteConflict(const std::string& message, std::int32_t reason);
  ~DocumentWriteConflict() override;

  std::int32_t reason;  // 2: the document is marked read-only or locked
};

// A folder that was found but may not be used; the message names it and says why.
class FolderRefused : public std::runtime_error {
 public:
  explicit FolderRefused(const std::string& message);
  ~FolderRefused() override;
};

// The AI app's sandbox, or the system's privacy protection, keeps this process out of a folder
// on the way to the mailbox (EPERM). The message names the folder.
class SandboxRefused : public FolderRefused {
 public:
  explicit SandboxRefused(const std::string& message);
  ~SandboxRefused() override;
};

// What a volume lacks that the mailbox cannot do without.
enum class VolumeLack {
  permissions,  // it keeps no owners or modes (FAT, exFAT): every folder looks open to all
  file_locks,   // it has no flock, which settles a claim against a withdrawal
};

// The volume holding a folder on the way cannot keep the mailbox safe. `format` names its
// format as people know it ("FAT", "exFAT", "SMB"); the message names the folder.
class VolumeUnsuitable : public FolderRefused {
 public:
  VolumeUnsuitable(const std::string& message, std::string format, VolumeLack lack);
  ~VolumeUnsuitable() override;

  std::string format;
  VolumeLack lack;
};

// HOME is unset, empty or not an absolute path, so no folder of the user's can be found. The
// message is "Unable to resolve application data directory".
class HomeUnusable : public std::runtime_error {
 public:
  HomeUnusable();
  ~HomeUnusable() override;
};

}  // namespace lanternfold::platform
