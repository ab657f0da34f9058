// An installed command run as an administrator's shell or pkexec runs it: with the environment
// given alone, as the user when one is given, its two streams apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn/Spawn.h"

namespace ravaviza::installtest {

struct Ran {
    int status = -1;
    std::string output;
    std::string error;
};

inline Ran runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::optional<uid_t> as = std::nullopt) {
    spawn::Options options;
    options.program = argv.front();
    options.argv = argv;
    options.environment = env;
    if (as) options.user = spawn::User{*as, *as, {}};
    spawn::RunLimits limits;
    limits.deadline = std::chrono::seconds(60);
    spawn::RunResult r = spawn::run(options, limits);
    Ran ran;
    ran.status = r.waitStatus ? spawn::exitStatusFromWait(*r.waitStatus) : -1000;
    ran.output = r.output;
    ran.error = r.error;
    return ran;
}

}  // namespace ravaviza::installtest
