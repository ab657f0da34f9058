#include "ZemIPCManager.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/logger/LogSink.h"
#include "common/logger/LogWriter.h"
#include "contract/JobLabels.h"
#include "daemon/install/ZemV5Install.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "framework/process/TaskHelper.h"
#include "platform/core/Mutex.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using calix::TaskHelper;
using common::processLog;

namespace hollin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr common::LogWriter log{common::processLog};

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string tamberJobFile() {
    return paths::launchDaemonsFolder() + "/" + contract::kReportJobLabel + ".plist";
}
std::string marletJobFile() {
    return paths::launchDaemonsFolder() + "/" + contract::kRunnerJobLabel + ".plist";
}
std::string tamberExecutable() {
    return paths::uiAppResources() + "/Tamber.app/Contents/MacOS/Tamber";
}
std::string marletExecutable() {
    return paths::uiAppResources() + "/Marlet.app/Contents/MacOS/Marlet";
}
std::string upgradeCopy() {
    return paths::appUpgradeFolder() + "/Perrow.app";
}

// The supervisor's client: the product's own stand-in when installed, else the system's.
std::string launchctl() {
    std::string tool = paths::toolFolder() + "/launchctl";
    return exists(tool) ? tool : std::string("/bin/launchctl");
}

archive::Data bytesOf(const std::string& text) {
    return archive::Data(text.begin(), text.end());
}

archive::Value toValue(const nlohmann::json& j) {
    if (j.is_object()) {
        archive::Dictionary d;
        for (const auto& [k, v] : j.items()) d.emplace(k, toValue(v));
        return d;
    }
    if (j.is_array()) {
        archive::Array a;
        for (const auto& v : j) a.push_back(toValue(v));
        return a;
    }
    if (j.is_string()) return j.get<std::string>();
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number_integer()) return j.get<int64_t>();
    if (j.is_number()) return j.get<double>();
    return archive::Null{};
}

std::string statusText(const ipc::CallResult& r) {
    switch (r.status) {
        case ipc::CallStatus::Ok:
            return "ok";
        case ipc::CallStatus::NoAnswer:
            return "no answer in time";
        case ipc::CallStatus::InvalidConnection:
            return "connection closed";
        case ipc::CallStatus::UnknownSelector:
            return "unknown selector";
        case ipc::CallStatus::Failed:
            return "failed " + r.error;
    }
    return "failed";
}

}  // namespace

ZemIPCManager& ZemIPCManager::sharedInstance() {
    static ZemIPCManager* instance = new ZemIPCManager();  // lives for the whole process
    return *instance;
}

ZemIPCManager::ZemIPCManager(Options options) : options_(std::move(options)) {}

std::shared_ptr<ipc::ConnectionProxy> ZemIPCManager::lookup(const std::string& name) const {
    {
        core::MutexLock lock(connectionsMutex_);
        auto it = connections_.find(name);
        if (it != connections_.end() && it->second->isValid()) return it->second;
    }
    ipc::LookupOptions o;
    o.timeout = options_.lookupTimeout;
    Proxy proxy = ipc::ConnectionProxy::lookup(name, o);
    core::MutexLock lock(connectionsMutex_);
    if (proxy) {
        connections_[name] = proxy;
    } else {
        connections_.erase(name);
    }
    return proxy;
}

size_t ZemIPCManager::cleanInvalidConnection() {
    core::MutexLock lock(connectionsMutex_);
    return std::erase_if(connections_, [](auto& entry) {
        if (entry.second->isValid()) return false;
        entry.second->invalidate();
        return true;
    });
}

void ZemIPCManager::pause(std::chrono::milliseconds d) const {
    if (options_.sleep)
        options_.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

void ZemIPCManager::start(const std::string& path, const std::vector<std::string>& args) const {
    if (options_.startApp)
        options_.startApp(path, args);
    else
        TaskHelper::sharedInstance().startCMDApp(path, args, /*ownSession=*/true);
}

std::shared_ptr<ipc::ConnectionProxy> ZemIPCManager::startAndLookup(const std::string& path,
                                                                    const std::vector<std::string>& args,
                                                                    const std::string& name) const {
    start(path, args);
    pause(5s);
    return lookup(name);
}

std::shared_ptr<ipc::ConnectionProxy> ZemIPCManager::reloadJob(const std::string& jobFile,
                                                               const std::string& name) const {
    // A job that launchd is restarting by itself is only loaded: an unload would end the
    // process launchd has just started, or let the load skip the job's throttle.
    if (!supervise::launchdRestartsJob(fs::path(jobFile).stem().string())) {
        start(launchctl(), {"unload", jobFile});
        pause(2s);
    }
    return startAndLookup(launchctl(), {"load", jobFile}, name);
}

bool ZemIPCManager::probeLive(const char* connection, const char* peer, const char* selector,
                              const char* caller) const {
    auto proxy = lookup(connection);
    if (!proxy) {
        log(std::string("[ZemIPCManager] ") + peer + " process has stop.");
        return false;
    }
    log(std::string("[ZemIPCManager] ") + peer + " proccess is running.");
    auto r = proxy->call(selector, {}, options_.callTimeout);
    if (!r.ok()) log(std::string("[ZemIPCManager] ") + caller + ". exception: " + statusText(r));
    return r.ok() && r.value && r.value->string() && *r.value->string() == "live";
}

std::shared_ptr<ipc::ConnectionProxy> ZemIPCManager::revive(const char* peer, const std::string& file,
                                                            const std::function<Proxy()>& restart,
                                                            const char* restarted, const char* gone) const {
    if (!exists(file)) {
        log(std::string("[ZemIPCManager] ") + peer + " file is not exist ");
        return nullptr;
    }
    auto proxy = restart();
    if (restarted) log(restarted);
    if (!proxy) log(gone);
    return proxy;
}

bool ZemIPCManager::sendBusOnlive() {
    return probeLive(kReportLiveConnection, "Tamber", "responseLiveOfBus", "sendBusOnlive");
}

bool ZemIPCManager::runnerInstalled() {
    const bool installed = exists(marletJobFile()) || exists(marletExecutable());
    if (installed) runnerAbsentSaid_ = false;
    return installed;
}

void ZemIPCManager::sayRunnerAbsent() {
    if (!runnerAbsentSaid_.exchange(true))
        log("[ZemIPCManager] Marlet is not installed (no job file, no program): policies are not run until "
            "it is");
}

bool ZemIPCManager::sendBizLongOnlive() {
    if (!runnerInstalled() && !lookup(kPolicyRunConnection)) {
        sayRunnerAbsent();
        return false;
    }
    return probeLive(kPolicyRunConnection, "Marlet", "responseLiveOfBiz", "sendBizLongOnlive");
}

void ZemIPCManager::reportDebugLog() {
    cleanInvalidConnection();
    auto proxy = lookup(kBusConnection);
    if (!proxy) {
        log("[ZemIPCManager] Tamber proccess isn't running ");
        const std::string exe = tamberExecutable();
        proxy = revive(
            "Tamber", exe, [&] { return startAndLookup(exe, {"-run"}, kBusConnection); }, nullptr,
            "[ZemIPCManager] Tamber process has stop.");
        if (!proxy) return;
    }
    log("[ZemIPCManager] Tamber proccess has run. report debug");
    auto r = proxy->call("uploadDebugLog", {}, options_.callTimeout);
    if (!r.ok()) log("[ZemIPCManager] Tamber. exception: " + statusText(r));
}

void ZemIPCManager::reportPolicyState(const nlohmann::json& states) {
    cleanInvalidConnection();
    auto proxy = lookup(kBusConnection);
    if (!proxy) {
        log("[ZemIPCManager] Tamber proccess isn't running ");
        const std::string job = tamberJobFile();
        proxy = revive(
            "Tamber", job, [&] { return reloadJob(job, kBusConnection); },
            "[ZemIPCManager] Tamber file is not exist reload launchctl process ",
            "[ZemIPCManager] Tamber process has stop.");
        if (!proxy) return;
    }
    auto r = proxy->call("reportGetPolicyState:", {toValue(states)}, options_.callTimeout);
    if (!r.ok()) log("[ZemIPCManager] Tamber report policy state. exception: " + statusText(r));
}

void ZemIPCManager::excutePolicy(const std::optional<std::string>& data) {
    cleanInvalidConnection();
    auto proxy = lookup(kPolicyRunConnection);
    if (!proxy) {
        const std::string job = marletJobFile();
        proxy = revive(
            "Marlet", job, [&] { return reloadJob(job, kPolicyRunConnection); },
            "[ZemIPCManager] Marlet file is not exist reload launchctl",
            "[ZemIPCManager] Marlet policy IPC failed ");
        if (!proxy) return;
    }
    log("[ZemIPCManager] Marlet proccess to run policy ");
    archive::Array args;
    args.push_back(data ? archive::Value(bytesOf(*data)) : archive::Value(archive::Null{}));
    auto r = proxy->call("executePolicy:", args, options_.callTimeout);
    if (!r.ok()) log("[ZemIPCManager] Marlet failed. exception: " + statusText(r));
}

bool ZemIPCManager::schemePolicyOnlive() {
    cleanInvalidConnection();
    auto proxy = lookup(kPolicyRunConnection);
    if (!proxy) {
        if (!runnerInstalled()) {
            sayRunnerAbsent();
            return true;
        }
        if (!exists(marletExecutable())) log("[ZemIPCManager] Marlet file is not exist ");
        log("[ZemIPCManager] Marlet timer policy IPC failed");
        return true;
    }
    log("[ZemIPCManager] Marlet timer policy  is onlive ");
    auto r = proxy->call("schemePolicyIsValide", {}, options_.callTimeout);
    if (!r.ok()) {
        log("[ZemIPCManager] Marlet runTimer failed. exception: " + statusText(r));
        return true;
    }
    const std::optional<bool> valid = r.value ? r.value->boolean() : std::nullopt;
    return valid.value_or(true);
}

void ZemIPCManager::restartSchemePolicy() {
    cleanInvalidConnection();
    auto proxy = lookup(kPolicyRunConnection);
    if (!proxy) {
        const std::string job = marletJobFile();
        // Only a load: the runner's job may be loaded and merely not answering yet.
        proxy = revive(
            "Marlet", job,
            [&] {
                return startAndLookup(launchctl(), {"load", job}, kPolicyRunConnection);
            },
            nullptr, "[ZemIPCManager] Marlet policy IPC failed ");
        if (!proxy) return;
    }
    log("[ZemIPCManager] Marlet proccess to run policy ");
    auto r = proxy->call("restartTimerPolicy", {}, options_.callTimeout);
    if (!r.ok()) log("[ZemIPCManager] Marlet failed. exception: " + statusText(r));
}

bool ZemIPCManager::installUpgradeCopy(const std::string& source) {
    return ZemV5Install::replaceWithCopy(source, upgradeCopy());
}

// Ends the running copies of the upgrade app, found by the program file they run.
static void endUpgradeApps(const std::string& exe, int signal) {
    proclist::signalProcessesOf(exe, signal);
}

void ZemIPCManager::upgradeIPC(const std::optional<std::string>& data, int32_t upType) {
    auto proxy = lookup(kUpgradeConnection);
    const std::string exe = paths::upgradeAppExecutable();
    if (upType == -1) {
        endUpgradeApps(exe, SIGKILL);
        // An upgrade the user asked for: a fresh copy of the pending upgrade app, started on its own.
        installUpgradeCopy(paths::uiAppResources() + "/Perrow_tmp.app");
        if (exists(exe))
            start(exe, {"-upgrade", "-1"});
        else
            log("[ZemIPCManager] Zem.app's Perrow file is not exist v5");
        return;
    }
    if (!proxy) {
        log("[ZemIPCManager] Perrow IPC failed ");
        endUpgradeApps(exe, SIGTERM);
        log("[ZemIPCManager] restart ZemUgrade process ");
        if (!exists(exe)) {
            log("[ZemIPCManager] Perrow file is not exist ");
            installUpgradeCopy(paths::uiAppResources() + "/Perrow.app");
            if (!exists(exe)) {
                log("[ZemIPCManager] Zem.app's Perrow file is not exist ");
                return;
            }
        }
        start(exe, {"-upgrade"});
        pause(2s);
        proxy = lookup(kUpgradeConnection);
        for (int i = 0; !proxy && i < options_.upgradeRetries; ++i) {
            pause(1s);
            proxy = lookup(kUpgradeConnection);
        }
        if (!proxy) {
            log("[ZemIPCManager] Perrow IPC failed ");
            return;
        }
    }
    log("[ZemIPCManager] Perrow proccess to upgrade, type: " + std::to_string(upType));
    ipc::CallResult r;
    if (upType == 1 || upType == 2) {
        archive::Array args;
        args.push_back(data ? archive::Value(bytesOf(*data)) : archive::Value(archive::Null{}));
        r = proxy->call("startUpgradeApp:", args, options_.callTimeout);
    } else if ((upType == 5 || upType == 6) && data) {
        r = proxy->call("startDownloadUpgradeAndNotInstall:", {archive::Value(bytesOf(*data))},
                        options_.callTimeout);
    } else if (upType == 5) {
        r = proxy->call("startUpgradeByTipUser", {}, options_.callTimeout);
    } else if (upType == 6) {
        r = proxy->call("startUpgradeByTipForce", {}, options_.callTimeout);
    } else {
        return;
    }
    if (!r.ok()) log("[ZemIPCManager] Perrow call failed: " + statusText(r));
}

}  // namespace hollin

}  // namespace ravaviza
