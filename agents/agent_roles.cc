#include "agents/agent_roles.h"
