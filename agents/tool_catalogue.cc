#include "agents/tool_catalogue.h"
