// The -run job's start sequence: the scheduler and the upgrade app on the global queue, the
// policy-database port's queue, the 300 s keep-alive run-loop timer and the observer that
// restarts a stalled scheduler before the main run loop waits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::hollin {

class CommonTimerManager;

class ZemCoreLaunchService {
  public:
    static constexpr std::chrono::seconds kKeepAlive{300};

    // scheduler null: the process-wide CommonTimerManager.
    explicit ZemCoreLaunchService(CommonTimerManager* scheduler = nullptr);
    // Removes its run-loop observer and keep-alive timer: the shared main loop outlives the service.
    ~ZemCoreLaunchService();

    void launch();
    // Starts the upgrade app with "-upgrade" when its executable exists; does not wait for it.
    static void launchUpgrade();
    // Installs the run-loop observer on the main loop.
    void createRunloopObserver();
    static void runLoopTimerCallBack() {}

  private:
    CommonTimerManager& scheduler();

    CommonTimerManager* scheduler_;
    std::shared_ptr<dispatch::TimerSource> keepAliveTimer_;
    std::optional<dispatch::MainLoop::ObserverId> runloopObserver_;
};

}  // namespace ravaviza::hollin
