// Who launched the bridge, from the parent process's code signature.
#pragma once

#include "agents/records.h"

namespace lanternfold::agents {

// Never fails: what cannot be found is left empty (or false).
AiAppCaller identify_caller();

}  // namespace lanternfold::agents
