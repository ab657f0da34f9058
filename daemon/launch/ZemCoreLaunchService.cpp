#include "ZemCoreLaunchService.h"

#include <syslog.h>
#include <unistd.h>

#include <chrono>

#include "daemon/link/ZemResponseHandle.h"
#include "daemon/policy/ZemSqliteIPCManager.h"
#include "daemon/reply/ZemReplyDispatcher.h"
#include "daemon/scheduler/CommonTimerManager.h"
#include "daemon/siblings/ClientTesselManager.h"
#include "framework/process/TaskHelper.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using calix::TaskHelper;
using zem::ZemResponse;

namespace hollin {

namespace {

const char* activityBanner(uint32_t activity) {
    switch (activity) {
        case dispatch::kRunLoopEntry:
            return " ************* kCFRunLoopEntry ************* ";
        case dispatch::kRunLoopBeforeTimers:
            return " ************* kCFRunLoopBeforeTimers ************* ";
        case dispatch::kRunLoopBeforeSources:
            return " ************* kCFRunLoopBeforeSources ************* ";
        case dispatch::kRunLoopBeforeWaiting:
            return " ************* kCFRunLoopBeforeWaiting ************* ";
        case dispatch::kRunLoopAfterWaiting:
            return " ************* kCFRunLoopAfterWaiting ************* ";
        case dispatch::kRunLoopExit:
            return " ************* kCFRunLoopExit ************* ";
        default:
            return " ************* kCFRunLoopAllActivities ************* ";
    }
}

}  // namespace

ZemCoreLaunchService::ZemCoreLaunchService(CommonTimerManager* scheduler) : scheduler_(scheduler) {}

ZemCoreLaunchService::~ZemCoreLaunchService() {
    if (runloopObserver_) dispatch::MainLoop::shared().removeObserver(*runloopObserver_);
    if (keepAliveTimer_) keepAliveTimer_->cancel();
}

CommonTimerManager& ZemCoreLaunchService::scheduler() {
    return scheduler_ ? *scheduler_ : CommonTimerManager::sharedInstance();
}

void ZemCoreLaunchService::launch() {
    // Every parsed reply of the server link goes to the reply dispatcher.
    ZemResponseHandle::setDispatch([](int32_t, const ZemResponse& response) {
        ZemReplyDispatcher::sharedInstance().handleResponse(response);
    });

    dispatch::WorkQueue::global()->dispatch([this] {
        scheduler().startUpgradeAndPolicyTimer();
        launchUpgrade();
    });

    // The policy-database message port serves on a queue of its own ("ravaviza_client_ipc_biz");
    // it is opened off the main thread, beside the database it reads.
    dispatch::WorkQueue::global()->dispatch([] {
        static auto* port = new ZemSqliteIPCManager();  // serves for the whole process
        port->startMsgPort();
    });

    using namespace std::chrono;
    keepAliveTimer_ = dispatch::MainLoop::shared().addTimer(0ns, duration_cast<nanoseconds>(kKeepAlive),
                                                            [] { runLoopTimerCallBack(); });

    createRunloopObserver();

    // Last, the daemon's messaging-library port; it answers on the library's own thread.
    // Its thread answers until the process ends, so the manager is never destroyed.
    ClientTesselManager::sharedInstance()->config();
}

void ZemCoreLaunchService::launchUpgrade() {
    const std::string path = paths::upgradeAppExecutable();
    // On its own session: the package it installs reloads this job, and the upgrade app (with the
    // installer it runs) must outlive that.
    if (::access(path.c_str(), F_OK) == 0)
        TaskHelper::sharedInstance().startCMDApp(path, {"-upgrade"}, /*ownSession=*/true);
}

void ZemCoreLaunchService::createRunloopObserver() {
    if (runloopObserver_) dispatch::MainLoop::shared().removeObserver(*runloopObserver_);
    runloopObserver_ = dispatch::MainLoop::shared().addObserver(
        dispatch::kRunLoopAllActivities, [this](dispatch::RunLoopActivity a) {
            syslog(LOG_DEBUG, "%s", activityBanner(a));
            if (a == dispatch::kRunLoopBeforeWaiting) scheduler().checkRunloopTimerIsRunning();
        });
}

}  // namespace hollin

}  // namespace ravaviza
