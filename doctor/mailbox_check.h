// The mailbox group: every folder on the bridge's way to its mailbox, judged by its own rules.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "doctor/report.h"

namespace lanternfold::doctor {

// Every folder from "/" down to inbox, outbox and taken under `home`, judged for `user` as the
// bridge judges it, one line each; ends at the first refused folder.
std::vector<Check> check_mailbox(const std::optional<std::string>& home, uid_t user);

}  // namespace lanternfold::doctor
