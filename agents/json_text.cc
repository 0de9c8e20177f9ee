#include "agents/json_text.h"
