// Ending the product's own programs as root: a process is one of them when it runs the program
// installed at the path the path table gives (a replaced or deleted program file included), never
// because its command line names the product.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers/ShellScript.h"

namespace ravaviza::wendle {

// Sends SIGKILL to every process running program (of every user, or of effectiveUser when
// given), each checked again through a pidfd before the signal. Status 0, also when none runs;
// killed (when given) receives the pids.
helperscaffold::CommandResult killProgram(const std::string& program, std::vector<pid_t>* killed = nullptr,
                                          std::optional<uid_t> effectiveUser = std::nullopt);

}  // namespace ravaviza::wendle
