// The job operations the watchdog and the installer ask of our launchd, each one request over the
// supervisor's socket: no shell line, and a label or path goes over as data, never as a pattern.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "contract/JobLabels.h"

namespace ravaviza::supervise {

// Labels of the jobs the two daemon jobs guard and the installer replaces.
using contract::kOldAgentLabel;
using contract::kProtectJobLabel;
using contract::kReportJobLabel;
using contract::kRunJobLabel;
using contract::kRunnerJobLabel;
using contract::kWatermarkJobLabel;

// "/Library/LaunchDaemons/<label>.plist" under the root prefix.
std::string jobFile(const std::string& label);

// Some loaded job's label contains label (the job list read for that text, as a search of the
// list's label column finds it: a longer label holding it counts too).
bool jobListed(const std::string& label);

// What one reading of the job list says of label: whether it is listed (as jobListed), and the
// process launchd runs for the job of exactly that label (0: none).
struct JobListing {
    bool listed = false;
    pid_t pid = 0;
};
JobListing jobListing(const std::string& label);

// How long a process that launchd restarted by itself is given to come up before a reload may
// end it: well above the time the daemon's peers take to answer on a loaded machine.
inline constexpr std::chrono::seconds kRestartGrace{30};

// launchd is bringing the job back by itself: the job is kept alive (KeepAlive) and either waits
// out its throttle or runs a process started less than grace ago. A reload (unload, then load)
// would only end that process or skip the throttle, so the watchdogs leave such a job to launchd.
bool launchdRestartsJob(const std::string& label, std::chrono::seconds grace = kRestartGrace);

// What a launchctl run would have printed: its output and its error text.
struct JobCommandOutcome {
    std::string result;
    std::string error;
    bool ok = false;
};

// A command's text as the log lines show it: "(null)" when there was none.
inline std::string shownText(const std::string& text) {
    return text.empty() ? std::string("(null)") : text;
}

// launchctl load [-w -F] PATH: loads the job, or starts a loaded job that does not run.
JobCommandOutcome loadJob(const std::string& path, bool writeAndForce = false);
// launchctl unload PATH: stops the job and forgets it; returns once its process has ended.
JobCommandOutcome unloadJob(const std::string& path);

}  // namespace ravaviza::supervise
