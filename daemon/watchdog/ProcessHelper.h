// The -protect job's watchdog: a 60-second tick that reloads the -run job when it is not loaded
// or not running, probes the -run job's scheduler every fourth tick, ends this process when its
// memory or thread count grows too large every tenth tick, and keeps the watermark app and the
// VPN agent in line with the console user. tick() is one such tick, so tests drive it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/ipc/NamedConnection.h"
#include "platform/process/ProcessWatch.h"

namespace ravaviza::hollin {

class ZemProtectCore;
class ZemMachineManager;

class ProcessHelper {
  public:
    static constexpr std::chrono::seconds kTickInterval{60};
    static constexpr std::chrono::seconds kUiRecheckDelay{30};
    static constexpr double kMaxMemoryMiB = 100.0;
    static constexpr int32_t kMaxThreads = 50;

    // What the watchdog reaches outside itself; an empty field takes the process's own.
    struct Environment {
        std::function<double()> memoryUsage;   // MiB; null: ProcessInfoHelper
        std::function<int32_t()> threadCount;  // null: ProcessInfoHelper
        // null: pause 1 s, stop the main loop and exit with status 0.
        std::function<void()> exitProcess;
        // Runs work after a delay on a global queue; null: the global queue.
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
        // Runs work on a global queue; null: the global queue.
        std::function<void(std::function<void()>)> background;
        // null: the heartbeat-protect connection's probe.
        std::function<bool()> checkHeartbeatRunning;
        // Asks the running VPN agent to stop; null: logged only.
        std::function<void()> existNimbrel;
        // The console user's name; null: the device facts.
        std::function<std::string()> userName;
        // Starts the file monitor with this watchdog; null: none.
        std::function<void(ProcessHelper&)> startFileMonitor;
        // Starts a program without waiting for it; null: the command runner.
        std::function<void(const std::string&, const std::vector<std::string>&)> startApp;
        // The protect channel is made at start and again when found missing.
        bool createProtectCore = true;
        // How checkLaunchZem waits between looks at the location answer; null: the thread sleeps.
        std::function<void(std::chrono::seconds)> sleep;
        const dispatch::Clock* clock = nullptr;  // null: the system clock
        // Whether the console user runs the UI app; null: isUserAppExist.
        std::function<bool()> uiAppRunning;
        // Vends (true) or invalidates (false) the local service connection; null: this object's.
        std::function<void(bool)> localServiceConnection;
        ZemMachineManager* machines = nullptr;  // null: the shared machine record
        // How the tick finds the UI app, the watermark app and the VPN agent; the defaults suit.
        proclist::ProcessWatch::Options processWatch;
    };

    ProcessHelper();
    explicit ProcessHelper(Environment env);
    // Stops the tick and waits for the start-up thread.
    ~ProcessHelper();
    ProcessHelper(const ProcessHelper&) = delete;
    ProcessHelper& operator=(const ProcessHelper&) = delete;

    // Installs the observers once and, on a thread of its own, clears the stale policy files,
    // starts the file monitor and the tick (first at once, then every 60 s).
    void startProtectHeartBeatTimer();
    // One tick: the job check, the watermark check, the VPN check.
    void tick();

    void checkHeartBeatTimer();
    void CheckWaterMarkLoad();
    void CheckRQLExistAndLoad();
    // Ends the process (through exitProcess) when memory or threads are over their limits.
    void checkMemory();

    // The user at the screen runs the UI app (another user's copy does not count).
    static bool isUserAppExist();
    // The same, as the tick asks it: through the watch of the programs the tick looks for.
    bool uiAppRunsAtScreen();
    // Kills every running watermark app; returns the pids killed.
    static std::vector<pid_t> existWaterMark();
    // Kills the watermark app when a user other than root is signed in at the screen.
    void launchZem(int reason);
    // Likewise, for the console user the environment names; logs the pids found.
    bool ifExistHuxUI();
    void exitNimbrel();

    // Waits (at most 15 s) for a fresh network location when the machine record is missing or
    // older than 600 s, then vends the local service connection and answers true, unless the UI
    // app is not running and the name servers are outside the company: then the connection is
    // invalidated and the answer false when "NotAutoRun" is 1, else the answer true.
    bool checkLaunchZem();
    // switchqzn.archive holds the string "1".
    static bool checkQznSwitch();
    // Asks again for the network state: the location counts as not yet answered and a missing
    // protect channel is made anew.
    void getNetworkstateAndMachineType();
    // Removes the two observers, once.
    void removeNotification();

    void getNetworkTypeFinish(const dispatch::Notification&);
    void getNetworkLocationFinish(const dispatch::Notification&);

    int32_t timerCount() const { return timerCount_.load(); }
    int watermarkKills() const { return watermarkKills_.load(); }
    bool isNetLocReqFinish() const { return isNetLocReqFinish_.load(); }
    bool hasProtectCore() const;

  private:
    void addNotifications();
    void startUp();
    void makeProtectCoreIfMissing();
    // The UI app's processes of the named user (none for an empty name or nobody signed in).
    std::vector<pid_t> uiAppsOf(const std::optional<std::string>& user);
    std::vector<pid_t> running(const std::string& program);
    // Kills those of the pids found that still run the watermark app; returns the pids killed.
    static std::vector<pid_t> killWatermark(const std::vector<pid_t>& found);

    Environment env_;
    // The outside programs the tick looks for, followed without reading all of /proc each time.
    const std::string uiApp_, watermark_, vpnAgent_;
    proclist::ProcessWatch programs_;
    std::atomic<bool> isAddNotice_{false};
    std::atomic<bool> isNetLocReqFinish_{false};
    std::atomic<int32_t> timerCount_{0};
    std::atomic<int> watermarkKills_{0};

    mutable core::Mutex coreMutex_;
    std::shared_ptr<ZemProtectCore> protectCore_ GUARDED_BY(coreMutex_);
    // Made by the constructor, never replaced.
    std::shared_ptr<dispatch::WorkQueue> netQueue_;
    std::shared_ptr<dispatch::WorkQueue> checkQueue_;
    std::shared_ptr<dispatch::WorkQueue> timerQueue_;
    core::Mutex timerMutex_;
    std::shared_ptr<dispatch::TimerSource> GDTimer_ GUARDED_BY(timerMutex_);
    std::thread startThread_;
    core::Mutex observersMutex_;
    std::vector<dispatch::NotificationCenter::ObserverId> observers_ GUARDED_BY(observersMutex_);
    core::Mutex localServiceMutex_;
    std::shared_ptr<ipc::NamedConnection> localService_ GUARDED_BY(localServiceMutex_);
    // Work queued elsewhere checks this before touching the watchdog.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    // Background work on the global queue that reads the members: the destructor waits for the
    // work that has begun, and work that begins later finds `closing` and leaves the watchdog
    // alone. Shared with the work, which may run after the watchdog is gone.
    struct Background {
        core::Mutex mutex;
        core::CondVar idle;
        int running GUARDED_BY(mutex) = 0;
        bool closing GUARDED_BY(mutex) = false;
    };
    const std::shared_ptr<Background> background_ = std::make_shared<Background>();
};

}  // namespace ravaviza::hollin
