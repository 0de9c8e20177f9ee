// Starting a program on three pipes as a launcher that touched nothing would: the one way the
// doctor's live check and the tests' kit start a command.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace lanternfold::platform {

// A started child and this side's ends of its standard streams.
struct StartedChild {
  pid_t pid = -1;
  UniqueFd in;   // to write its standard input
  UniqueFd out;  // to read its standard output
  UniqueFd err;  // to read its standard error
};

// Starts `program` directly (no shell, no search) with `args` after its name and exactly
// `environment` ("NAME=value" entries, in this order); every signal at its default, none blocked,
// no other descriptor of this process. With `own_group`, in a new process group whose id is its
// pid, so that the whole group can be ended. Nothing when the system refused; `error` then holds
// the errno.
std::optional<StartedChild> start_child(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment, bool own_group,
                                        int& error);

}  // namespace lanternfold::platform
