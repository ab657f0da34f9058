// Runs dpkg on the product's root where a restart, crash or stop of the supervisor's service
// cannot end it: where systemd runs the machine, in a transient unit of its own; elsewhere as a
// child of the caller. Also tells whether dpkg is at work, and restarts the supervisor's service
// once an install that postponed it has been checked.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/UniqueFd.h"

namespace ravaviza::dpkgrun {

inline constexpr const char* kSupervisorUnit = "ravaviza-launchd.service";
// Set in the install's environment: the package's scripts leave the supervisor's restart to the
// upgrade app, which restarts it once the install has been checked.
inline constexpr const char* kDeferRestart = "RAVAVIZA_SUPERVISOR_RESTART=deferred";

struct Host {
    bool systemd = false;    // systemd runs the machine and the product's root is "/"
    std::string systemdRun;  // systemd-run
    std::string systemctl;   // systemctl
};

// The host as the product's root shows it: systemd where <root>/run/systemd/system exists and the
// root is "/" (a product run under another root is not the machine's) and systemd-run runs.
Host detectHost();

// dpkg on the product's root with these actions; under another root its scripts run unchrooted
// (that root names no shell of its own), told the root in DPKG_ROOT.
std::vector<std::string> dpkgCommand(const std::string& root, const std::vector<std::string>& actions);

// The command as it is run on this host: in a transient unit named `unit` that systemd collects
// when it ends, with the caller's standard streams, waited for, and with `environment` set.
std::vector<std::string> wrapped(const Host& host, const std::string& unit,
                                 const std::vector<std::string>& command,
                                 const std::vector<std::string>& environment);

// A unit name of its own for one run: "ravaviza-<what>-<pid>-<microseconds>".
std::string unitName(const std::string& what);

struct Outcome {
    int status = -1;  // exit status, or minus the signal; -1 when it could not run
    std::string output;
    bool timedOut = false;
};

// Runs the argument vector with its output kept in memory (never a pipe, so the command's output
// can outlive its reader) and returns once it ended or the deadline passed (then TERM, KILL).
Outcome runKept(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                std::chrono::milliseconds deadline);

// Whether a dpkg (or a front end of it) holds the lock of the product root's database.
bool busy(const std::string& root);

// Restarts the supervisor's service when it runs (systemctl try-restart, not waited for); false
// where systemd does not run the machine.
bool restartSupervisor(const Host& host);

// The upgrade app's installing lock: held from an installer run to the end of its check and
// clean-up, so a newer upgrade app (which the install itself may start) waits for them instead of
// ending the one that installs.
std::string installingLockFile();

// Takes an exclusive lock on the file, waiting at most `wait` (onWait is called once when it has
// to wait). The lock lasts while the descriptor is open; an invalid descriptor when not taken.
fileio::UniqueFd holdLock(const std::string& path, std::chrono::milliseconds wait,
                          const std::function<void()>& onWait = {});

}  // namespace ravaviza::dpkgrun
