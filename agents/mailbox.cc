#include "agents/mailbox.h"
