#include "platform/staged_files.h"
