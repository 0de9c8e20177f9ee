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

// A process's executable path and signature reading, taken together.
struct ProcessReading {
  std::optional<std::string> path;  // byte for byte as the system gives it; nothing when unknown
  CodeSignatureReading signature;
  // Both were read from one process instance (macOS 11 and later: through its audit token), so
  // a pid that ended and was given again between them cannot mix two processes.
  bool one_instance = false;
};

// Reads process `pid` once: from one instance where the system can name one, else path and
// signature each by pid (a process that calls exec keeps its pid, and is read as what it runs
// now).
ProcessReading read_process(std::int64_t pid);

}  // namespace lanternfold::platform
