#include "platform/code_signing.h"

namespace lanternfold::platform {

// Linux has no code-signing service to ask, so no process has a code object here.
CodeSignatureReading read_code_signature(std::int64_t /*pid*/) {
  return CodeSignatureReading{};
}

}  // namespace lanternfold::platform
