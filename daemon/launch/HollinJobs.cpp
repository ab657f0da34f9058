#include "HollinJobs.h"

#include "ZemCoreLaunchService.h"
#include "common/logger/DaemonLog.h"
#include "common/server/ZemServerConfig.h"
#include "daemon/bridge/UserBridge.h"
#include "daemon/endpoints/ZemCoreConnectionManager.h"
#include "daemon/filemonitor/ZemFileMonitor.h"
#include "daemon/localservice/ZemNimbrelInterface.h"
#include "daemon/scheduler/CommonTimerManager.h"
#include "daemon/siblings/ZemIPCManager.h"
#include "daemon/watchdog/ProcessHelper.h"
#include "daemon/watchdog/ZemBusinessManager.h"
#include "framework/process/FileManager.h"
#include "platform/core/NoDestructor.h"
#include "platform/dispatch/StopSignals.h"

namespace ravaviza::hollin {

using calix::FileManager;
using common::ZemServerConfig;

RunJob::RunJob() {
    FileManager::sharedInstance().createAppRootDirectory();
    // This job writes the last-good-server record; other processes only read it.
    ZemServerConfig::sharedInstance().setServerRecordWriter(true);
    // The user bridge runs first in every tick of the scheduler, on its timer queue; the
    // scheduler's liveness task reloads the report service, the policy runner and the -protect
    // job when they do not answer.
    UserBridge::Environment bridgeEnv;
    bridgeEnv.requestPolicyId = [this] { scheduler_->startGetPolicyIdRequest(false); };
    bridge_ = std::make_unique<UserBridge>(std::move(bridgeEnv));
    CommonTimerManager::Environment env;
    env.monitorUserLogin = [bridge = bridge_.get()] { bridge->monitorUserLogin(); };
    env.businessCheck = [] {
        ZemBusinessManager::Peers peers;
        peers.sendBusOnlive = [] { return ZemIPCManager::sharedInstance().sendBusOnlive(); };
        peers.sendBizLongOnlive = [] { return ZemIPCManager::sharedInstance().sendBizLongOnlive(); };
        peers.schemePolicyOnlive = [] { return ZemIPCManager::sharedInstance().schemePolicyOnlive(); };
        peers.restartSchemePolicy = [] { ZemIPCManager::sharedInstance().restartSchemePolicy(); };
        // The check has just read the job list: a listed -protect job needs no second reading.
        if (!ZemBusinessManager::checkBusinessValidation(peers)) ZemBusinessManager::startProtectService();
    };
    scheduler_ = std::make_unique<CommonTimerManager>(std::move(env));
    service_ = std::make_unique<ZemCoreLaunchService>(scheduler_.get());
}

RunJob::~RunJob() {
    stop();
}

void RunJob::start() {
    service_->launch();
}

void RunJob::stop() {
    service_.reset();
    if (scheduler_) scheduler_->stop();
}

ProtectJob::ProtectJob() {
    ProcessHelper::Environment env;
    env.existNimbrel = [] { ZemNimbrelInterface::sharedInstance().existNimbrel(); };
    // checkLaunchZem's local service is the connection manager's, whose object reaches the
    // upgrade client.
    env.localServiceConnection = [](bool vend) {
        ZemCoreConnectionManager& connections = ZemCoreConnectionManager::sharedInstance();
        if (vend) {
            connections.registerZemExitConnection();
        } else {
            connections.unRegisterConnection();
        }
    };
    // The watchdog's start thread starts the file monitor once the stale policy files are gone,
    // before its first tick.
    env.startFileMonitor = [this](ProcessHelper&) { fileMonitor_->startListenFileChange(); };
    processChecks_ = std::make_unique<ZemProcessChecks>();
    // The -protect job watches the login state, .ZemConfig and the console user's debug switch.
    fileMonitor_ = std::make_unique<ZemFileMonitor>(*processChecks_);
    helper_ = std::make_unique<ProcessHelper>(std::move(env));
}

ProtectJob::~ProtectJob() {
    stop();
}

void ProtectJob::start() {
    helper_->startProtectHeartBeatTimer();
}

void ProtectJob::stop() {
    // The watchdog first: its destructor waits for the start thread, which may be starting the
    // file monitor.
    helper_.reset();
    fileMonitor_.reset();
    processChecks_.reset();
}

void runJobUntilStopSignal() {
    // Requests already handed to the shared pools may still call into the scheduler and the
    // bridge after the stop, until the process ends: the job is stopped, never destroyed.
    static core::NoDestructor<RunJob> job;
    job->start();
    dispatch::runMainLoopUntilStopSignal();
    job->stop();
    common::daemonLog().writeLastLine("-------------------- Hollin run: stopped --------------------");
}

void runProtectUntilStopSignal() {
    ProtectJob job;
    job.start();
    dispatch::runMainLoopUntilStopSignal();
    job.stop();
    common::daemonLog().writeLastLine("-------------------- Hollin protect: stopped --------------------");
}

}  // namespace ravaviza::hollin
