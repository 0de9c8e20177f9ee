#include "platform/code_signing.h"

#include "platform/backend.h"

namespace lanternfold::platform {

// Linux has no code-signing service to ask, so no process has a code object here.
CodeSignatureReading read_code_signature(std::int64_t /*pid*/) {
  return CodeSignatureReading{};
}

// Without code signing the path is all there is, and no instance can be named apart from its pid.
ProcessReading read_process(std::int64_t pid) {
  ProcessReading reading;
  reading.path = backend::process_executable_path(pid);
  return reading;
}

}  // namespace lanternfold::platform
