// The seam between caller identification and the system: the code-signing services (one
// backend file, linux/code_signing.cc or darwin/code_signing.cc) and the process table. Every
// decision made from what the system says lives in caller_identity.cc and is shared by both.
#pragma once

#include <cstdint>
#include <functional>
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

// The three questions the walk up to the caller asks about a running process.
struct ProcessTable {
  // Its parent's id; nothing when the process cannot be found.
  std::function<std::optional<std::int64_t>(std::int64_t pid)> parent_of;
  // Its executable's path, byte for byte as the system gives it; nothing when unknown.
  std::function<std::optional<std::string>(std::int64_t pid)> executable_path_of;
  std::function<CodeSignatureReading(std::int64_t pid)> signature_of;
};

// Shared: the caller of process `bridge`: the first ancestor that is not an operating-system
// command-line intermediary, looked at through `system`. Unidentified (a default record) when
// the walk reaches pid 1 or below, passes 8 processes, or finds the process table changed
// under a reading. Never fails otherwise; a path that is not UTF-8 is made printable.
AiAppCaller identify_caller(const ProcessTable& system, std::int64_t bridge);

}  // namespace lanternfold::agents
