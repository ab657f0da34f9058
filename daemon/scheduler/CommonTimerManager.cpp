#include "CommonTimerManager.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/account/AccountManager.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "common/server/ZemNetworkInfoModel.h"
#include "daemon/endpoints/VendedObjects.h"
#include "daemon/filemonitor/ZemFileMonitor.h"
#include "daemon/link/ZemCore.h"
#include "daemon/messages/ZemNotificationNames.h"
#include "daemon/store/ZemConfigManager.h"
#include "framework/process/ProcessInfoHelper.h"
#include "platform/core/Mutex.h"
#include "platform/core/TextNumber.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/paths/Paths.h"
#include "platform/sysinfo/ConsoleUser.h"

namespace ravaviza {

using calix::ProcessInfoHelper;
using common::AccountManager;
using common::LogCoreHelper;
using common::ZemNetworkInfoModel;

namespace hollin {

using namespace std::chrono_literals;

namespace {

constexpr common::LogWriter log{common::daemonLog};

}  // namespace

ZemTimerModel ZemTimerModel::make(uint64_t type, int32_t interval, dispatch::WallTime now) {
    ZemTimerModel m;
    m.timerType = type;
    m.timeInterval = interval;
    m.runCycle = interval / 60;
    m.perTimeInterval = interval % 60;
    m.lastRunTimeInterval = static_cast<int32_t>(dispatch::secondsSince1970(now));
    return m;
}

CommonTimerManager& CommonTimerManager::sharedInstance() {
    static CommonTimerManager* instance = new CommonTimerManager();  // lives for the whole process
    return *instance;
}

CommonTimerManager::CommonTimerManager() : CommonTimerManager(Environment{}) {}

CommonTimerManager::CommonTimerManager(Environment env)
    : env_(std::move(env)),
      clock_(env_.clock ? *env_.clock : dispatch::Clock::system()),
      mainCore_(env_.mainCore ? env_.mainCore : std::make_shared<ZemCore>()),
      config_(env_.config ? *env_.config : ZemConfigManager::sharedInstance()),
      lastRunloopTime_(clock_.uptime()) {
    if (env_.registerNotifications) {
        dispatch::WorkQueue::main()->dispatch([this, alive = std::weak_ptr<int>(lifetime_)] {
            if (alive.lock()) addNotification();
        });
    }
    distributeQueue_ =
        dispatch::WorkQueue::create("com.velmora.hollin.common.request", dispatch::QueueAttr::Concurrent);
    protectQueue_ = dispatch::WorkQueue::create("com.velmora.hollin.protect.business");
    longConnectionQueue_ = dispatch::WorkQueue::create("com.velmora.hollin.remote.longConnection");
    timerArray_.resize(kSlots);
    initialModelTimer();
    lastRunloopTime_.store(clock_.uptime());
}

CommonTimerManager::~CommonTimerManager() {
    lifetime_.reset();
    {
        core::MutexLock lock(observersMutex_);
        for (auto id : observers_) dispatch::NotificationCenter::defaultCenter().removeObserver(id);
        observers_.clear();
    }
    core::MutexLock lock(timerMutex_);
    if (GDTimer_) GDTimer_->cancel();
}

dispatch::WallTime CommonTimerManager::now() const {
    return clock_.now();
}

void CommonTimerManager::addNotification() {
    auto& center = dispatch::NotificationCenter::defaultCenter();
    auto main = dispatch::WorkQueue::main();
    using Handler = void (CommonTimerManager::*)(const dispatch::Notification&);
    const std::pair<const char*, Handler> table[] = {
        {notification::kUpgradeRestart, &CommonTimerManager::restartUpgradeTimer},
        {notification::kGetConfigRestart, &CommonTimerManager::restartPolicyTimer},
        {notification::kHeartbeatRestart, &CommonTimerManager::restartHeartBeat},
        {notification::kHeartbeatExtRestart, &CommonTimerManager::restartHeartBeatExt},
        {notification::kStartGetPolicyContent, &CommonTimerManager::startGetPolicyContent},
        {notification::kStartGetUpgradeFromHeart, &CommonTimerManager::startGetUpgradeFromHeart},
        {notification::kStartGetPolicyFromHeart, &CommonTimerManager::startGetPolicyFromHeart},
        {notification::kStartGetConfigFromHeart, &CommonTimerManager::startGetConfigFromHeart},
    };
    core::MutexLock lock(observersMutex_);
    if (stopped_) return;
    for (const auto& [name, handler] : table) {
        observers_.push_back(center.addObserver(
            name, main, [this, handler = handler](const dispatch::Notification& n) { (this->*handler)(n); }));
    }
}

void CommonTimerManager::initialModelTimer() {
    const std::pair<uint64_t, ZemConfigManager::Interval> tasks[] = {
        {kPolicyId, config_.intervalOfType(ZemConfigManager::kPolicyType, std::chrono::seconds(302))},
        {kUpgrade, config_.intervalOfType(ZemConfigManager::kUpgradeType, std::chrono::seconds(305))},
        {kHeartBeat, config_.intervalOfType(ZemConfigManager::kHeartbeatType, std::chrono::seconds(60))},
        {kHeartBeatExt,
         config_.intervalOfType(ZemConfigManager::kHeartbeatExtType, std::chrono::seconds(124))},
        {kBusiness, std::chrono::seconds(71)},
        {kMemory, std::chrono::seconds(321)},
    };
    core::MutexLock lock(wheelMutex_);
    for (const auto& [type, interval] : tasks) {
        auto task = std::make_shared<ZemTimerModel>(
            ZemTimerModel::make(type, static_cast<int32_t>(interval.count()), now()));
        timerArray_[static_cast<size_t>(task->perTimeInterval)].push_back(std::move(task));
    }
}

void CommonTimerManager::startUpgradeAndPolicyTimer() {
    registerClientConnection();
    createCommonTimer();
    startServerConfigListen();
}

void CommonTimerManager::startServerConfigListen() {
    dispatch::WorkQueue::global()->dispatch([core = mainCore_] { core->startListenConfigInfo(); });
}

void CommonTimerManager::registerClientConnection() {
    // Each connection is served on a thread of its own; a name already held is not retried.
    ipc::VendOptions rootOnly;
    rootOnly.rootOnly = true;
    core::MutexLock lock(observersMutex_);
    if (stopped_) return;
    for (auto& [name, object] : endpoints::daemonVendedObjects(*this)) {
        if (auto c = ipc::NamedConnection::vend(name, std::move(object), rootOnly)) connections_.push_back(c);
    }
}

void CommonTimerManager::stop() {
    std::shared_ptr<dispatch::WorkQueue> timerQueue;
    {
        core::MutexLock lock(timerMutex_);
        stopped_ = true;
        if (GDTimer_) GDTimer_->cancel();
        timerQueue = timerQueue_;
    }
    std::vector<std::shared_ptr<ipc::NamedConnection>> connections;
    {
        core::MutexLock lock(observersMutex_);
        for (auto id : observers_) dispatch::NotificationCenter::defaultCenter().removeObserver(id);
        observers_.clear();
        connections.swap(connections_);
    }
    for (const auto& c : connections) c->invalidate();
    if (timerQueue) timerQueue->dispatchSync([] {});
    protectQueue_->dispatchSync([] {});
}

void CommonTimerManager::createCommonTimer() {
    core::MutexLock lock(timerMutex_);
    if (stopped_) return;
    if (!timerQueue_)
        timerQueue_ = dispatch::WorkQueue::create("com.velmora.ravaviza.clientcommon.timerQueue");
    // Two restarts may race (main loop and the protect connection): only one source stays live.
    if (GDTimer_) GDTimer_->cancel();
    GDTimer_ = dispatch::TimerSource::create(timerQueue_, 0ns, 1s, [this] { startRunloopTimer(); });
    GDTimer_->resume();
    ++timerGeneration_;
}

void CommonTimerManager::startRunloopTimer() {
    if (env_.monitorUserLogin) env_.monitorUserLogin();

    const int count = timercount_.load();
    if (count >= 0 && count < kSlots) {
        // Due tasks are collected under the lock and dispatched after it, in list order.
        std::vector<ZemTimerModel*> due;
        {
            core::MutexLock lock(wheelMutex_);
            for (auto& task : timerArray_[static_cast<size_t>(count)]) {
                if (std::atomic<bool>* flag = changeFlag(task->timerType); flag && flag->load()) continue;
                if (task->runCycle > 0) {
                    --task->runCycle;
                } else {
                    task->runCycle = task->timeInterval / 60;
                    due.push_back(task.get());
                }
            }
        }
        for (ZemTimerModel* task : due) distributeTimerTask(*task);
    }
    if (count % 20 == 0) Get_network_type();
    timercount_.store(count >= kSlots - 1 ? 0 : count + 1);
}

void CommonTimerManager::distributeTimerTask(ZemTimerModel& task) {
    lastRunloopTime_.store(clock_.uptime());
    ZemTimerModel* t = &task;  // tasks live as long as the scheduler
    switch (task.timerType) {
        case kHeartBeat:
            submit(distributeQueue_, [this, t] { startHeartBeat(*t); });
            break;
        case kHeartBeatExt:
            submit(distributeQueue_, [this, t] { startHeartBeatExt(*t); });
            break;
        case kPolicyId:
            submit(distributeQueue_, [this] { startGetPolicyIdRequest(false); });
            break;
        case kUpgrade:
            submit(distributeQueue_, [this] { startGetUpgradeRequest(0, nullptr); });
            break;
        case kBusiness:
            submit(protectQueue_, [this] {
                if (env_.businessCheck) env_.businessCheck();
            });
            break;
        case kMemory:
            submit(distributeQueue_, [this] { checkProcessMemUsage(); });
            break;
        default:
            break;
    }
}

void CommonTimerManager::submit(const std::shared_ptr<dispatch::WorkQueue>& queue, dispatch::Task task) {
    if (env_.submit) {
        env_.submit(queue, std::move(task));
    } else {
        queue->dispatch(std::move(task));
    }
}

std::atomic<bool>* CommonTimerManager::changeFlag(uint64_t type) {
    switch (type) {
        case kUpgrade:
            return &isUpdateUpgradeTimeInterval_;
        case kPolicyId:
            return &isUpdatePolicyTimeInterval_;
        case kHeartBeat:
            return &isUpdateHeartTimeInterval_;
        case kHeartBeatExt:
            return &isUpdateHeartExtTimeInterval_;
        default:
            return nullptr;
    }
}

void CommonTimerManager::startHeartBeat(ZemTimerModel& task) {
    log("[CommonTimerManager]start main heart beat");
    {
        core::MutexLock lock(wheelMutex_);
        task.lastRunTimeInterval = static_cast<int32_t>(dispatch::secondsSince1970(now()));
    }
    mainCore_->sendHeartBeat();
}

void CommonTimerManager::startHeartBeatExt(ZemTimerModel&) {
    log("[CommonTimerManager]start ext heart beat");
    mainCore_->sendHeartBeatExt();
}

void CommonTimerManager::startGetPolicyIdRequest(bool byCommand) {
    log("[CommonTimerManager]start timer policy id request");
    mainCore_->sendGetCommPoliceIDs(byCommand);
}

void CommonTimerManager::startGetPolicyContent(const dispatch::Notification& note) {
    log("[CommonTimerManager]start timer policy content request");
    std::vector<int64_t> ids;
    const archive::Array* list = note.object.array();
    if (list) {
        for (const auto& v : *list) {
            if (auto id = v.integer()) ids.push_back(*id);
        }
    }
    if (!list) {
        log("[CommonTimerManager]no policy ids");
        return;
    }
    mainCore_->sendGetPoliceContent(ids, [] {});
}

void CommonTimerManager::startGetUpgradeRequest(
    uint64_t kind, std::function<void(std::optional<std::vector<uint8_t>>)> complete) {
    if (kind != 2) {
        log("[CommonTimerManager]start timer upgrade request");
        mainCore_->sendUpdateRequest(kind);
        return;
    }
    submit(distributeQueue_, [this, complete = std::move(complete)] {
        if (!complete) {
            log("[CommonTimerManager]start upgrade request by user, but block is null");
            return;
        }
        log("[CommonTimerManager]start upgrade request by user");
        mainCore_->sendUpdateRequestByUserWithBlock(complete);
    });
}

void CommonTimerManager::startGetUpgradeFromHeart(const dispatch::Notification&) {
    startGetUpgradeRequest(1, nullptr);
}
void CommonTimerManager::startGetPolicyFromHeart(const dispatch::Notification&) {
    startGetPolicyIdRequest(true);
}
void CommonTimerManager::startGetConfigFromHeart(const dispatch::Notification&) {
    mainCore_->sendGetConfig(true);
}

void CommonTimerManager::restartUpgradeTimer(const dispatch::Notification& note) {
    changeInterval(kUpgrade, note,
                   config_.intervalOfType(ZemConfigManager::kUpgradeType, std::chrono::seconds(305)));
}

void CommonTimerManager::restartPolicyTimer(const dispatch::Notification& note) {
    changeInterval(kPolicyId, note,
                   config_.intervalOfType(ZemConfigManager::kPolicyType, std::chrono::seconds(302)));
}

void CommonTimerManager::restartHeartBeat(const dispatch::Notification& note) {
    log("restart  main heart beat");
    changeInterval(kHeartBeat, note,
                   config_.intervalOfType(ZemConfigManager::kHeartbeatType, std::chrono::seconds(60)));
}

void CommonTimerManager::restartHeartBeatExt(const dispatch::Notification& note) {
    log("restart  main heart beat");
    changeInterval(kHeartBeatExt, note,
                   config_.intervalOfType(ZemConfigManager::kHeartbeatExtType, std::chrono::seconds(124)));
}

// The task keeps its slot list (the slot of its interval at start); its interval and countdown
// change. A previous value whose slot is outside the wheel finds nothing.
void CommonTimerManager::changeInterval(uint64_t type, const dispatch::Notification& note,
                                        ZemConfigManager::Interval interval) {
    std::atomic<bool>* flag = changeFlag(type);
    flag->store(true);
    const std::string* previous = note.object.string();
    if (previous) {
        const int64_t slot = textnum::integerValue(*previous) % 60;
        if (slot >= 0) {
            core::MutexLock lock(wheelMutex_);
            for (auto& task : timerArray_[static_cast<size_t>(slot)]) {
                if (task->timerType != type) continue;
                const auto seconds = static_cast<int32_t>(interval.count());
                task->timeInterval = seconds;
                task->runCycle = seconds / 60;
                task->perTimeInterval = seconds % 60;
                break;
            }
        }
    }
    flag->store(false);
}

void CommonTimerManager::checkProcessMemUsage() {
    const double memory = env_.memoryUsage ? env_.memoryUsage() : ProcessInfoHelper::appMemoryUsage();
    const int32_t threads = env_.threadCount ? env_.threadCount() : ProcessInfoHelper::getThreadCount();
    // Read at every check, so the figure logged is the use since the check before.
    const double cpu = env_.cpuUsage ? env_.cpuUsage() : ProcessInfoHelper::appCpuUsage();
    if (memory <= env_.maxMemoryMiB && threads < env_.maxThreads) return;
    char line[200];
    std::snprintf(
        line, sizeof line,
        "[CommonTimerManager]physicalMemory more than max_size: %f, threadCount: %d, cpu usage : %d", memory,
        threads, static_cast<int>(cpu));
    log(line);
    if (env_.exitProcess) {
        env_.exitProcess();
        return;
    }
    // launchd or the -protect job starts the daemon again; nothing is saved first.
    common::daemonLog().flush();
    dispatch::MainLoop::shared().stop();
    ::_exit(0);
}

void CommonTimerManager::Get_network_type() {
    auto probe = env_.probeNetworkType;
    dispatch::WorkQueue::global()->dispatch([probe] {
        auto handle = [](int64_t t) {
            auto record = ZemNetworkInfoModel::currentNetRecord();
            if (!record) {
                ZemNetworkInfoModel fresh;
                fresh.networkType = t;
                fresh.saveModelRecord();
                return;
            }
            const int64_t mapped = t == 0 ? 0 : (t == 1 ? 1 : 2);
            if (record->networkType == mapped) return;
            record->networkType = mapped;
            record->saveModelRecord();
            dispatch::WorkQueue::main()->dispatch([t] {
                dispatch::NotificationCenter::defaultCenter().post(notification::kChangedNetworkType, t);
            });
        };
        if (probe) {
            probe(handle);
        } else {
            AccountManager::shareManager().NetWorkType(handle);
        }
    });
}

void CommonTimerManager::checkRunloopTimerIsRunning() {
    if (clock_.uptime() - lastRunloopTime_.load() > kStall) restartCommonTimer();
}

void CommonTimerManager::restartCommonTimer() {
    lastRunloopTime_.store(clock_.uptime());
    // A failure to make the new source (no thread to be had, say) must not end the caller, the
    // main loop's observer or a connection's call: the next check tries again.
    try {
        {
            core::MutexLock lock(timerMutex_);
            if (GDTimer_) {
                GDTimer_->cancel();
                GDTimer_.reset();
            }
        }
        log("cancel CommonTimer success ...");
        if (env_.beforeTimerRestart) env_.beforeTimerRestart();
        createCommonTimer();
    } catch (const std::exception& e) {
        log(std::string("[CommonTimerManager]restart of the timer failed: ") + e.what());
    } catch (...) {
        log("[CommonTimerManager]restart of the timer failed");
    }
}

bool CommonTimerManager::isUserAppExist() {
    // The -protect job's test: the UI app's program run by the user at the screen.
    return !screenUserUiApps(sysinfo::consoleUser()).empty();
}

int CommonTimerManager::timerGeneration() const {
    core::MutexLock lock(timerMutex_);
    return timerGeneration_;
}

bool CommonTimerManager::hasLiveTimer() const {
    core::MutexLock lock(timerMutex_);
    return GDTimer_ && !GDTimer_->isCancelled();
}

std::vector<std::vector<ZemTimerModel>> CommonTimerManager::wheel() const {
    core::MutexLock lock(wheelMutex_);
    std::vector<std::vector<ZemTimerModel>> copy(timerArray_.size());
    for (size_t i = 0; i < timerArray_.size(); ++i) {
        for (const auto& t : timerArray_[i]) copy[i].push_back(*t);
    }
    return copy;
}

}  // namespace hollin

}  // namespace ravaviza
