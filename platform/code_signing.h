// The code-signing services of the system, asked about one running process (one backend
// file, linux/code_signing.cc or darwin/code_signing.cc). What the bridge decides from the
// answer lives in agents/session/caller_identity.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lanternfold::platform {

// What the signing information of a verified process's static code holds.
struct SigningInformation {
  std::string team_id;     // empty when absent or not convertible
  std::string signing_id;  // empty when absent or not convertible
  // The subject summary of certificate 0; nothing when there is no certificate array, it is
  // empty, or the certificate has no summary. An unconvertible summary gives "".
  std::optional<std::string> first_certificate_summary;
};

// What the code-signing services say about one running process.
struct CodeSignatureReading {
  bool has_code = false;               // a code object exists for the process
  bool satisfies_requirement = false;  // "anchor apple generic" could be made and was satisfied
  // Read only for a process that satisfies the requirement; nothing when the static code or
  // its signing information cannot be had.
  std::optional<SigningInformation> information;
};

// The reading for a process. A system without code signing reports no code.
CodeSignatureReading read_code_signature(std::int64_t pid);

}  // namespace lanternfold::platform
