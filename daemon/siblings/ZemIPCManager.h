// The daemon's calls to its sibling processes over named connections: the report service, the
// outside policy runner and the upgrade app. Every lookup and call is bounded by a time-out, so a
// hung peer delays the caller by a known amount and never for ever. A peer that is missing is
// started or reloaded once per call; a peer still missing after that is logged and the call dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/ipc/NamedConnection.h"

namespace ravaviza::hollin {

class ZemIPCManager {
  public:
    static constexpr const char* kReportLiveConnection = "RavAviza_report_live_connection";
    static constexpr const char* kBusConnection = "RavAviza_zem_bus_connection";
    static constexpr const char* kPolicyRunConnection = "RavAviza_policy_run_connection";
    static constexpr const char* kUpgradeConnection = "RavAviza_upgrade_connection";

    struct Options {
        std::chrono::duration<double> lookupTimeout{5.0};
        // Upper bound of one remote call; the peers answer at once or not at all.
        std::chrono::duration<double> callTimeout{20.0};
        // How the start and reload rules wait; null: the calling thread sleeps.
        std::function<void(std::chrono::milliseconds)> sleep;
        // How a program is started without waiting for it; null: TaskHelper::startCMDApp.
        std::function<void(const std::string&, const std::vector<std::string>&)> startApp;
        // Further lookups of the upgrade app, one a second, after the first one 2 s after its start.
        int upgradeRetries = 12;
    };

    static ZemIPCManager& sharedInstance();
    ZemIPCManager() : ZemIPCManager(Options{}) {}
    explicit ZemIPCManager(Options options);

    // Liveness probes: true when the peer answers "live".
    bool sendBusOnlive();
    bool sendBizLongOnlive();
    // Asks the report service to upload the debug logs, starting it once when it is missing.
    void reportDebugLog();
    // Hands policy states ({"policyId","policyVersion","runState","lastTimeStamp"}) to the report
    // service; reloads its job once when it is missing.
    void reportPolicyState(const nlohmann::json& states);
    // Tells the policy runner to run (data: JSON of the changed states, or nothing to re-read the
    // table); reloads its job once when it is missing.
    void excutePolicy(const std::optional<std::string>& data);
    // Whether the policy runner's timed policies run; true when the runner cannot be reached.
    bool schemePolicyOnlive();
    // Asks the policy runner to restart its timed policies, loading its job once when it is missing.
    void restartSchemePolicy();
    // Passes an upgrade order to the upgrade app, starting it when it does not answer.
    void upgradeIPC(const std::optional<std::string>& data, int32_t upType);

    // Invalidates and forgets every kept connection whose peer went away, so that the next lookup
    // of its name makes a fresh one. The first step of the calls to the report service and the
    // policy runner. Returns how many were dropped.
    size_t cleanInvalidConnection();

    // Copies the bundle at source to the upgrade app's place: into a temporary sibling first, then
    // renamed over the old copy, so the copy never nests inside an existing one. False on failure.
    static bool installUpgradeCopy(const std::string& source);

  private:
    using Proxy = std::shared_ptr<ipc::ConnectionProxy>;

    Proxy lookup(const std::string& name) const;
    void pause(std::chrono::milliseconds d) const;
    void start(const std::string& path, const std::vector<std::string>& args) const;
    // Start rule: start the program, wait 5 s, look up once more.
    Proxy startAndLookup(const std::string& path, const std::vector<std::string>& args,
                         const std::string& name) const;
    // Reload rule: unload, wait 2 s, then the start rule with a load; only the load while launchd
    // restarts the job by itself.
    Proxy reloadJob(const std::string& jobFile, const std::string& name) const;
    // A liveness probe: peer and caller name the log lines; true when the peer answers "live".
    bool probeLive(const char* connection, const char* peer, const char* selector, const char* caller) const;
    // Brings back a peer that did not answer: logs "<peer> file is not exist" and gives up when file
    // (the program or job that restart starts) is missing; else runs restart, then logs restarted
    // (when given) and, when the peer is still missing, gone. Null when the call is to be dropped.
    Proxy revive(const char* peer, const std::string& file, const std::function<Proxy()>& restart,
                 const char* restarted, const char* gone) const;

    // The policy runner counts as installed when its job file or its program is there. Not
    // installed, the liveness checks say so once (sayRunnerAbsent), not at every check.
    bool runnerInstalled();
    void sayRunnerAbsent();

    Options options_;
    std::atomic<bool> runnerAbsentSaid_{false};
    // The connections looked up so far, one per name, reused while valid.
    mutable core::Mutex connectionsMutex_;
    mutable std::map<std::string, Proxy> connections_ GUARDED_BY(connectionsMutex_);
};

}  // namespace ravaviza::hollin
