#include "agents/mcp_session.h"
