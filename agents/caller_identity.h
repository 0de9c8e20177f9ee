// Who launched the bridge: the first ancestor process that is not one of the system's shells or
// launchers, described by its code signature.
#pragma once

#include "agents/records.h"

namespace lanternfold::agents {

// Never fails: what cannot be found is left empty (or false), and a caller that cannot be told
// for sure (an orphaned bridge, a chain of launchers too long, a process that ended while it was
// read) is a record with every field empty.
AiAppCaller identify_caller();

}  // namespace lanternfold::agents
