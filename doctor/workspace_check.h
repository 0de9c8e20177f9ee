// The workspace group: whether Lanternfold's open record says it is open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "doctor/report.h"

namespace lanternfold::doctor {

// Whether the open record under `home`, judged for `user`, says Lanternfold is open, counting
// a record older than `max_age` as left behind.
std::vector<Check> check_workspace(const std::optional<std::string>& home, uid_t user,
                                   std::chrono::seconds max_age);

}  // namespace lanternfold::doctor
