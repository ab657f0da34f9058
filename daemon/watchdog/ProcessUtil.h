// The -protect job's probes of the -run job: is its launchd job loaded, does its process run,
// and the reload when either is missing.
#pragma once

#include <sys/types.h>

#include <string>

namespace ravaviza::hollin {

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
