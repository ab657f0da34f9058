// The owners of the daemon's two long-running jobs. Each builds its parts in order, runs the main
// loop until SIGTERM or SIGINT reaches it, then stops the parts in reverse order and logs its last
// line; the caller flushes the log and ends the process with status 0.
#pragma once

#include <memory>

namespace ravaviza::hollin {

class CommonTimerManager;
class ProcessHelper;
class UserBridge;
class ZemCoreLaunchService;
class ZemFileMonitor;
class ZemProcessChecks;

// -run: the user bridge, the scheduler that runs it first in every tick, the start sequence.
class RunJob {
  public:
    RunJob();
    ~RunJob();
    RunJob(const RunJob&) = delete;
    RunJob& operator=(const RunJob&) = delete;

    void start();
    // Stops the parts in reverse order: the keep-alive timer and run-loop observer, then the
    // tick, the vended connections and the notifications. Children it started are left running.
    void stop();

  private:
    std::unique_ptr<UserBridge> bridge_;
    std::unique_ptr<CommonTimerManager> scheduler_;
    std::unique_ptr<ZemCoreLaunchService> service_;
};

// -protect: the watchdog heartbeat and the file monitor.
class ProtectJob {
  public:
    ProtectJob();
    ~ProtectJob();
    ProtectJob(const ProtectJob&) = delete;
    ProtectJob& operator=(const ProtectJob&) = delete;

    void start();
    // The file monitor's streams, then the watchdog's timer and queues.
    void stop();

  private:
    std::unique_ptr<ZemProcessChecks> processChecks_;
    std::unique_ptr<ProcessHelper> helper_;
    std::unique_ptr<ZemFileMonitor> fileMonitor_;
};

// Builds the job, starts it, runs the main loop until a stop signal and stops it.
void runJobUntilStopSignal();
void runProtectUntilStopSignal();

}  // namespace ravaviza::hollin
