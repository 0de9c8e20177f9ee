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

// HOME is unset, empty or not an absolute path, so no folder of the user's can be found. The
// message is "Unable to resolve application data directory".
class HomeUnusable : public std::runtime_error {
 public:
  HomeUnusable();
  ~HomeUnusable() override;
};

}  // namespace lanternfold::platform
