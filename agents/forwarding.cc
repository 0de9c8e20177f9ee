#include "agents/forwarding.h"
