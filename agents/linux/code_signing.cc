#include "agents/code_signing.h"
