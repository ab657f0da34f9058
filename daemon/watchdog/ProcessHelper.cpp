#include "ProcessHelper.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "LaunchJobs.h"
#include "ProcessUtil.h"
#include "ZemProtectIPCManager.h"
#include "common/device/ITDevice.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "contract/SupportFiles.h"
#include "daemon/filemonitor/ZemFileMonitor.h"
#include "daemon/localservice/DaemonDefaults.h"
#include "daemon/localservice/ZemCoreVPNService.h"
#include "daemon/protectchannel/ZemProtectContext.h"
#include "daemon/protectchannel/ZemProtectCore.h"
#include "daemon/records/ZemMachineModel.h"
#include "framework/process/FileManager.h"
#include "framework/process/ProcessInfoHelper.h"
#include "framework/process/TaskHelper.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/Mutex.h"
#include "platform/core/Thread.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"
#include "platform/sysinfo/ConsoleUser.h"
#include "platform/sysinfo/Resolver.h"

namespace ravaviza {

using calix::FileManager;
using calix::ProcessInfoHelper;
using calix::TaskHelper;
using common::ITDevice;
using common::LogCoreHelper;

namespace hollin {

namespace {

constexpr common::LogWriter log{common::daemonLog};

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string watermarkExecutable() {
    return paths::watermarkAppExecutable();
}

std::string watermarkSwitch() {
    return paths::machineSupportFolder() + "/watermark.archive";
}

std::string vpnAgentExecutable() {
    return paths::vpnAgentExecutable();
}

// The pids one a line, as a process listing gives them (without the last line break).
std::string joined(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids) {
        if (!out.empty()) out += '\n';
        out += std::to_string(p);
    }
    return out;
}

// A console user name that names a signed-in person: not the placeholder of "nobody there".
bool isSignedInName(const std::string& name) {
    return !name.empty() && name != "unknown";
}

}  // namespace

ProcessHelper::ProcessHelper() : ProcessHelper(Environment{}) {}

ProcessHelper::ProcessHelper(Environment env)
    : env_(std::move(env)),
      uiApp_(paths::uiAppExecutable()),
      watermark_(watermarkExecutable()),
      vpnAgent_(vpnAgentExecutable()),
      programs_({uiApp_, watermark_, vpnAgent_}, env_.processWatch) {
    netQueue_ = dispatch::WorkQueue::create("com.velmora.netlocation.request");
    checkQueue_ = dispatch::WorkQueue::create("com.velmora.ravaviza.check.heartbeat");
    timerQueue_ = dispatch::WorkQueue::create("com.velmora.ravaviza.protect.timer");
    if (env_.createProtectCore) protectCore_ = std::make_shared<ZemProtectCore>();
}

ProcessHelper::~ProcessHelper() {
    // The start thread and the ticks read the lifetime token (and the start thread makes the
    // timer): they end before the token goes. Later work holds its own weak copy of it.
    if (startThread_.joinable()) startThread_.join();
    {
        core::MutexLock lock(timerMutex_);
        if (GDTimer_) GDTimer_->cancel();
    }
    removeNotification();
    timerQueue_->dispatchSync([] {});
    lifetime_.reset();
    {
        Background& background = *background_;
        core::MutexLock lock(background.mutex);
        background.closing = true;
        background.idle.wait(lock, [&]() REQUIRES(background.mutex) { return background.running == 0; });
    }
    // Work already on the queues finishes before the members it uses go.
    checkQueue_->dispatchSync([] {});
    netQueue_->dispatchSync([] {});
}

bool ProcessHelper::hasProtectCore() const {
    core::MutexLock lock(coreMutex_);
    return protectCore_ != nullptr;
}

void ProcessHelper::makeProtectCoreIfMissing() {
    core::MutexLock lock(coreMutex_);
    if (!protectCore_) protectCore_ = std::make_shared<ZemProtectCore>();
}

void ProcessHelper::addNotifications() {
    core::MutexLock lock(observersMutex_);
    if (isAddNotice_.exchange(true)) return;
    auto& center = dispatch::NotificationCenter::defaultCenter();
    auto main = dispatch::WorkQueue::main();
    std::weak_ptr<int> alive = lifetime_;
    observers_.push_back(center.addObserver(protectchannel::kNetworkTypeNotification, main,
                                            [this, alive](const dispatch::Notification& n) {
                                                if (alive.lock()) getNetworkTypeFinish(n);
                                            }));
    observers_.push_back(center.addObserver(protectchannel::kNetworkLocationNotification, main,
                                            [this, alive](const dispatch::Notification& n) {
                                                if (alive.lock()) getNetworkLocationFinish(n);
                                            }));
}

void ProcessHelper::removeNotification() {
    core::MutexLock lock(observersMutex_);
    if (!isAddNotice_.exchange(false)) return;
    for (auto id : observers_) dispatch::NotificationCenter::defaultCenter().removeObserver(id);
    observers_.clear();
}

void ProcessHelper::getNetworkstateAndMachineType() {
    isNetLocReqFinish_.store(false);
    if (!env_.createProtectCore) return;
    std::weak_ptr<int> alive = lifetime_;
    netQueue_->dispatch([this, alive] {
        if (alive.lock()) makeProtectCoreIfMissing();
    });
}

bool ProcessHelper::checkQznSwitch() {
    auto decoded =
        archive::unarchiveObjectWithFile(paths::machineSupportFolder() + "/" + contract::kCloudSwitchArchive);
    return decoded && decoded.value->string() && *decoded.value->string() == "1";
}

bool ProcessHelper::checkLaunchZem() {
    ZemMachineManager& machines = env_.machines ? *env_.machines : ZemMachineManager::sharedInstance();
    const dispatch::WallTime now = (env_.clock ? *env_.clock : dispatch::Clock::system()).now();
    auto record = machines.getMachineInfoFromLocal();
    if (!record || now - dispatch::wallTimeFromSeconds(record->lastRequestTime) > std::chrono::seconds(600)) {
        addNotifications();
        // Every 2 s, 15 s in all: the last step is the second that is left.
        constexpr std::chrono::seconds kLimit(15), kStep(2);
        for (std::chrono::seconds waited{0}; !isNetLocReqFinish_.load() && waited < kLimit; waited += kStep) {
            const std::chrono::seconds step = std::min(kStep, kLimit - waited);
            if (env_.sleep) {
                env_.sleep(step);
            } else {
                std::this_thread::sleep_for(step);
            }
        }
        record = machines.getMachineInfoFromLocal();
    }
    auto localService = [this](bool vend) {
        if (env_.localServiceConnection) return env_.localServiceConnection(vend);
        core::MutexLock lock(localServiceMutex_);
        if (!vend) {
            if (localService_) localService_->invalidate();
            localService_.reset();
        } else if (!localService_ || !localService_->isValid()) {
            localService_ = ZemCoreVPNService::vend(std::make_shared<ZemCoreVPNService>());
        }
    };
    const bool uiRunning = env_.uiAppRunning ? env_.uiAppRunning() : isUserAppExist();
    if (!uiRunning && machines.getNetTypeWithDNS() == ZemMachineManager::kOutsideCompanyNetwork) {
        const ZemMachineModel model = record.value_or(ZemMachineModel{});
        if (model.netType == "1" && model.machineType != "1" && model.machineType != "10") {
            log("[checkZem] DNS is outer internet and not dev machine . ");
        } else {
            std::string servers;
            for (const std::string& server : sysinfo::nameServers().value_or(std::vector<std::string>{}))
                servers += "nameserver " + server + "\n";
            log("[checkZem] DNS is outer internet . dns:  " + servers);
        }
        const auto notAutoRun = service::daemonDefault(service::kNotAutoRunKey);
        if (notAutoRun && notAutoRun->integer() == 1) {
            localService(false);
            return false;
        }
        return true;
    }
    localService(true);
    return true;
}

void ProcessHelper::getNetworkTypeFinish(const dispatch::Notification&) {
    if (!env_.createProtectCore) return;
    std::weak_ptr<int> alive = lifetime_;
    netQueue_->dispatch([this, alive] {
        if (alive.lock()) makeProtectCoreIfMissing();
    });
}

void ProcessHelper::getNetworkLocationFinish(const dispatch::Notification&) {
    isNetLocReqFinish_.store(true);
}

void ProcessHelper::startProtectHeartBeatTimer() {
    addNotifications();
    if (startThread_.joinable()) return;
    startThread_ = core::startThread("watchdog.start", [this] { startUp(); });
}

void ProcessHelper::startUp() {
    const std::string policyRoot = FileManager::sharedInstance().createAppPolicyRootDirectory();
    for (const char* name : {"policy_ids.data", "policy_ext.archive"}) {
        std::error_code ec;
        std::filesystem::remove(policyRoot + "/" + name, ec);
    }
    if (env_.startFileMonitor) env_.startFileMonitor(*this);
    std::weak_ptr<int> alive = lifetime_;
    auto timer =
        dispatch::TimerSource::create(timerQueue_, std::chrono::nanoseconds(0), kTickInterval, [this, alive] {
            if (alive.lock()) tick();
        });
    core::MutexLock lock(timerMutex_);
    GDTimer_ = std::move(timer);
    GDTimer_->resume();
}

void ProcessHelper::tick() {
    checkHeartBeatTimer();
    CheckWaterMarkLoad();
    CheckRQLExistAndLoad();
}

void ProcessHelper::checkHeartBeatTimer() {
    log("[checkHeartBeatTimer] ZemClient Protect start check Heart beat....");
    std::weak_ptr<int> alive = lifetime_;
    if (!uiAppRunsAtScreen()) {
        auto recheck = [this, alive] {
            if (!alive.lock()) return;
            if (!uiAppRunsAtScreen()) launchZem(2);
        };
        if (env_.after) {
            env_.after(kUiRecheckDelay, recheck);
        } else {
            dispatch::WorkQueue::global()->dispatchAfter(kUiRecheckDelay, recheck);
        }
    }
    const int32_t count = timerCount_.load();
    if (count > 0 && count % 4 == 0) {
        checkQueue_->dispatch([probe = env_.checkHeartbeatRunning] {
            if (probe) {
                probe();
            } else {
                ZemProtectIPCManager::checkHeartbeatRunning();
            }
        });
    }
    if (count > 0 && count % 10 == 0) checkMemory();
    ProcessUtil::checkHeartBeatServiceAndLaunch(supervise::kRunJobLabel);
    timerCount_.store(count <= 9 ? count + 1 : 0);
}

void ProcessHelper::checkMemory() {
    const double memory = env_.memoryUsage ? env_.memoryUsage() : ProcessInfoHelper::appMemoryUsage();
    const int32_t threads = env_.threadCount ? env_.threadCount() : ProcessInfoHelper::getThreadCount();
    if (!(memory > kMaxMemoryMiB) && threads < kMaxThreads) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "[CommonTimerManager]physicalMemory more than max_size %f, thread count: %d", memory,
                  threads);
    log(line);
    if (env_.exitProcess) {
        env_.exitProcess();
        return;
    }
    // The -run job's liveness task loads this job again. Ended without running destructors,
    // which other threads may still be using.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    common::daemonLog().flush();
    dispatch::MainLoop::shared().stop();
    ::_exit(0);
}

namespace {

bool loggedUiPresence(bool running) {
    log(running ? "[ProcessHelper]Zem UI existed" : "[ProcessHelper]Zem UI inexistence");
    return running;
}

}  // namespace

bool ProcessHelper::isUserAppExist() {
    return loggedUiPresence(!screenUserUiApps(sysinfo::consoleUser()).empty());
}

bool ProcessHelper::uiAppRunsAtScreen() {
    return loggedUiPresence(!uiAppsOf(sysinfo::consoleUser()).empty());
}

std::vector<pid_t> ProcessHelper::uiAppsOf(const std::optional<std::string>& user) {
    if (!user || !isSignedInName(*user)) return {};
    std::optional<sysinfo::AccountIds> account = sysinfo::accountNamed(*user);
    if (!account) return {};
    std::vector<pid_t> pids;
    for (const proclist::RunningProcess& p : programs_.processesOf(uiApp_, account->uid))
        pids.push_back(p.pid);
    return pids;
}

std::vector<pid_t> ProcessHelper::running(const std::string& program) {
    // Root runs the watermark app and the VPN agent: a copy any other user runs (and may hold
    // stopped) is not the one root looks after, and never keeps root from starting its own.
    std::vector<pid_t> pids;
    for (const proclist::RunningProcess& p : programs_.processesOf(program, uid_t{0})) pids.push_back(p.pid);
    return pids;
}

std::vector<pid_t> ProcessHelper::existWaterMark() {
    return killWatermark(proclist::processesRunning(watermarkExecutable(), uid_t{0}));
}

std::vector<pid_t> ProcessHelper::killWatermark(const std::vector<pid_t>& found) {
    std::vector<pid_t> killed;
    for (pid_t pid : found) {
        if (proclist::signalIfRunning(pid, watermarkExecutable(), SIGKILL)) killed.push_back(pid);
    }
    if (!killed.empty()) log("[ProcessHelper]Zem watermark kill in zem startup--" + joined(killed) + "--");
    return killed;
}

void ProcessHelper::launchZem(int) {
    auto user = sysinfo::consoleUser();
    if (!user || user->empty() || *user == "root") return;
    existWaterMark();
}

void ProcessHelper::CheckWaterMarkLoad() {
    const std::string job = supervise::jobFile(supervise::kWatermarkJobLabel);
    if (!exists(job)) return;
    if (const std::vector<pid_t> found = running(watermark_); !found.empty()) {
        log("[ProcessHelper]Zem watermark exit---");
        if (watermarkKills_.load() < 1) {
            killWatermark(found);
            watermarkKills_.fetch_add(1);
            log("[ProcessHelper]Zem watermark startup kill ----");
        }
        return;
    }
    if (exists(watermarkSwitch())) {
        supervise::loadJob(job, true);
        log("[ProcessHelper]Zem watermark Restart ----");
    }
}

bool ProcessHelper::ifExistHuxUI() {
    auto pids = uiAppsOf(env_.userName ? env_.userName() : ITDevice::currentDevice().userName());
    if (pids.empty()) return false;
    log("[ProcessHelper]Hux UI Exist pid =" + joined(pids));
    return true;
}

void ProcessHelper::exitNimbrel() {
    // Most ticks find no agent running: looked for here first, the global queue is woken only
    // when there is one to stop (and looks again there).
    if (running(vpnAgent_).empty()) return;
    auto work = [this, background = background_] {
        {
            core::MutexLock lock(background->mutex);
            if (background->closing) return;
            ++background->running;
        }
        if (!running(vpnAgent_).empty()) {
            log("[checkRQLifLoad]Zem QZN exit");
            if (env_.existNimbrel) {
                env_.existNimbrel();
            } else {
                log("[checkRQLifLoad]no way to ask the VPN agent to stop");
            }
        }
        core::MutexLock lock(background->mutex);
        --background->running;
        background->idle.notify_all();
    };
    if (env_.background) {
        env_.background(work);
    } else {
        dispatch::WorkQueue::global()->dispatch(work);
    }
}

void ProcessHelper::CheckRQLExistAndLoad() {
    auto readName = [this] { return env_.userName ? env_.userName() : ITDevice::currentDevice().userName(); };
    std::string user = readName();
    if (!isSignedInName(user)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        user = readName();
    }
    std::optional<std::string> home;
    if (isSignedInName(user) && user != "root") home = paths::homeFolder(user);
    if (!home || !exists(contract::userSupportFolder(*home) + "/" + contract::kLoginArchive)) {
        exitNimbrel();
        return;
    }
    const std::string agent = vpnAgent_;
    if (!running(agent).empty()) {
        log("[ProcessHelper]Zem QZN existed");
        if (!ifExistHuxUI()) {
            exitNimbrel();
            log("[ProcessHelper]Zem QZN existed but UI unexisted To exist Nimbrel");
        }
        return;
    }
    if (!ifExistHuxUI()) return;
    auto start = [startApp = env_.startApp, agent] {
        if (startApp) {
            startApp(agent, {""});
        } else {
            TaskHelper::sharedInstance().startCMDApp(agent, {""});
        }
    };
    if (env_.background) {
        env_.background(start);
    } else {
        dispatch::WorkQueue::global()->dispatch(start);
    }
    log("[ProcessHelper]Zem QZN inexistence, reload RQL");
}

}  // namespace hollin

}  // namespace ravaviza
