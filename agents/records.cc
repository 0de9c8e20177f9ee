#include "agents/records.h"
