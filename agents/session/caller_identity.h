// Who launched the bridge: the first ancestor process that is not one of the system's shells or
// launchers, described by its code signature.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agents/mailbox/records.h"
#include "platform/code_signing.h"

namespace lanternfold::agents {

// Never fails: what cannot be found is left empty (or false), and a caller that cannot be told
// for sure (an orphaned bridge, a chain of launchers too long, a process that ended while it was
// read) is a record with every field empty.
AiAppCaller identify_caller();

// The parts of identify_caller() that decide, over a process table tests can stand in for.
// The caller record made from the executable path and the reading.
AiAppCaller caller_from_signature(std::string path, const platform::CodeSignatureReading& reading);

// The three questions the walk up to the caller asks about a running process.
struct ProcessTable {
  // Its parent's id; nothing when the process cannot be found.
  std::function<std::optional<std::int64_t>(std::int64_t pid)> parent_of;
  // Its executable's path, byte for byte as the system gives it; nothing when unknown.
  std::function<std::optional<std::string>(std::int64_t pid)> executable_path_of;
  std::function<platform::CodeSignatureReading(std::int64_t pid)> signature_of;
  // Both at once, from one process instance where the system can name one; when set, asked
  // instead of the two above.
  std::function<platform::ProcessReading(std::int64_t pid)> reading_of;
};

// The caller of process `bridge`: the first ancestor that is not an operating-system
// command-line intermediary, looked at through `system`. Unidentified (a default record) when
// the walk reaches pid 1 or below, passes 8 processes, or finds the process table changed
// under a reading. Never fails otherwise; a path that is not UTF-8 is made printable.
AiAppCaller identify_caller(const ProcessTable& system, std::int64_t bridge);

}  // namespace lanternfold::agents
