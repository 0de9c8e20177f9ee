// The seam between caller identification and the system's code-signing services. The build
// picks one backend file (linux/code_signing.cc or darwin/code_signing.cc); the decisions made
// from what the services say live in caller_identity.cc and are shared by both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agents/records.h"

namespace lanternfold::agents {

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

// Backend: the reading for a process. A system without code signing reports no code.
CodeSignatureReading read_code_signature(std::int64_t pid);

// Shared: the caller record made from the executable path and the reading.
AiAppCaller caller_from_signature(std::string path, const CodeSignatureReading& reading);

}  // namespace lanternfold::agents
