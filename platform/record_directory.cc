#include "platform/record_directory.h"
