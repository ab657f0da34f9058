// Starting a program in a user's own session: as a transient unit of the user's systemd service
// manager where it runs, so the program lives in the user's session and control group and not in
// those of the root process that asked; otherwise as a child with the user's ids and groups.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace ravaviza::spawn {

// The program that asks a user's service manager to run a command as a transient unit.
inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// True when systemd runs the machine (/run/systemd/system) and the user's service manager has its
// private socket, owned by the user, in the user's runtime folder.
bool userManagerRuns(uid_t uid);

// The argument vector that runs PROGRAM as a transient unit of USER's service manager, with the
// environment entries given (NAME to value) set for it in addition to the manager's own.
std::vector<std::string> userManagerCommand(const std::string& user, const std::string& program,
                                            const std::map<std::string, std::string>& environment);

// Runs userManagerCommand (through systemdRun, kSystemdRun unless a test gives a stand-in) and
// waits, up to deadline, for the manager to have started the unit. Fails with systemd-run's own
// words when it could not.
core::Result<void> startThroughUserManager(const std::string& user, const std::string& program,
                                           const std::map<std::string, std::string>& environment,
                                           std::chrono::seconds deadline,
                                           const std::string& systemdRun = kSystemdRun);

// The groups the account is a member of, its primary group included, for a child started with
// the account's ids; the primary group alone when the group database cannot say.
std::vector<gid_t> groupsOf(const std::string& name, gid_t gid);

}  // namespace ravaviza::spawn
