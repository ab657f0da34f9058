// The -protect job's probes of the -run job: is its launchd job loaded, does its process run,
// and the reload when either is missing; and the held process that spares both jobs' checks of
// each other the job list while the other job's process runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::hollin {

// A daemon job's process that a check found running the daemon in its mode, held through a
// pidfd. launchd lists a job for as long as its process runs (an unloaded job stays listed until
// its process has ended), and a process keeps its executable and command line until it executes
// another program (the daemon's jobs execute only themselves, once at their start, with the same
// arguments), so while the held process has not ended, neither the job list nor the process's
// records in /proc need be read again: the check costs launchd no wake, and the checking thread
// neither a wait for launchd's answer nor the reading of those records.
class HeldJobProcess {
  public:
    // True while the held process runs and the daemon executable is still the one it was found
    // running (tests move the root it lies under); otherwise lets it go.
    bool runs();
    // pidfd is the process that was listed for the job and then found running the daemon; opened
    // before that look, so while it has not ended it is the process looked at.
    void hold(fileio::UniqueFd pidfd);
    void drop();

  private:
    core::Mutex mutex_;
    fileio::UniqueFd pidfd_ GUARDED_BY(mutex_);
    std::string program_ GUARDED_BY(mutex_);
};

class ProcessUtil {
  public:
    // The job list holds the label (a longer label containing it counts too).
    static bool checkHeartBeatService(const std::string& label);
    // The -run job's process runs: the process launchd runs for the job is the daemon executable
    // with a command line that ends in "-run".
    static bool isZemClientExist();
    // Both of the above, or else "launchctl load" of the label's job file, which also starts a
    // loaded job whose process died. A missing job file is logged.
    static void checkHeartBeatServiceAndLaunch(const std::string& label);

    // launchd runs a process for the job of exactly label, and that process is the daemon
    // executable with a command line that ends in mode ("-run", "-protect"). Only that one
    // process is looked at, however many the machine runs.
    static bool daemonJobRuns(const std::string& label, const std::string& mode);
    static bool jobProcessRunsDaemon(pid_t pid, const std::string& mode);
};

}  // namespace ravaviza::hollin
