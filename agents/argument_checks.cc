#include "agents/argument_checks.h"
