#include "platform/installation.h"
