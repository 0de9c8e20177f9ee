#include "agents/caller_identity.h"
