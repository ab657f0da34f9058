// Opening the UI app: its executable started as the user signed in at the machine's screen, in
// that user's graphical session (display, runtime folder and session bus of logind's active
// session), detached from the caller. Root never runs the app for itself.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace ravaviza::supervise {

// The program that asks a user's service manager to run a command as a transient unit.
inline constexpr const char* kSystemdRun = "/usr/bin/systemd-run";

// Starts the UI app. Where the user has a systemd user manager, the app runs as a transient unit
// of that manager, so it lives in the user's session and not in the control group of whatever ran
// the installer (a dpkg run by a service, our supervisor's unit during an upgrade), which a stop
// of that group would end. Otherwise, or when the manager refuses, it is started as a child in a
// session of its own. Fails, with the reason, when the bundle is missing, nobody but root is
// signed in at the screen, or the program could not be started. When the user's manager was
// tried and failed before the direct start, NOTE (if given) gets why.
core::Result<void> openUiApp(std::string* note = nullptr);

// True when systemd runs the machine (/run/systemd/system) and the user's service manager has its
// private socket, owned by the user, in the user's runtime folder.
bool userManagerRuns(uid_t uid);

// The argument vector that runs PROGRAM as a transient unit of USER's service manager, with the
// environment entries given (NAME to value) set for it in addition to the manager's own.
std::vector<std::string> userManagerCommand(const std::string& user, const std::string& program,
                                            const std::map<std::string, std::string>& environment);

}  // namespace ravaviza::supervise
