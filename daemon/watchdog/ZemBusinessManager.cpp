#include "ZemBusinessManager.h"

#include <syslog.h>

#include <filesystem>
#include <thread>

#include "LaunchJobs.h"
#include "ProcessUtil.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "platform/core/NoDestructor.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using common::LogCoreHelper;

namespace hollin {

namespace {

constexpr common::LogWriter log{common::daemonLog};

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

void consoleLog(const std::string& line) {
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

void loadProtectJob(const std::string& path) {
    supervise::JobCommandOutcome out = supervise::loadJob(path);
    consoleLog("重启保护服务:result:" + supervise::shownText(out.result) +
               ", error:" + supervise::shownText(out.error));
}

bool answeredLive(const std::function<bool()>& call) {
    return !call || call();
}

// The -protect job's process the last check found. Never destroyed: checks may outlive main.
HeldJobProcess& heldProtectJob() {
    static HeldJobProcess* held = new HeldJobProcess;
    return *held;
}

}  // namespace

ZemBusinessManager& ZemBusinessManager::sharedInstance() {
    // Threads still running at exit may use it: never destroyed.
    static core::NoDestructor<ZemBusinessManager> instance;
    return *instance;
}

bool ZemBusinessManager::checkBusinessValidation(const Peers& peers) {
    if (!answeredLive(peers.sendBusOnlive)) restartBusiness("Tamber", peers);
    if (!answeredLive(peers.sendBizLongOnlive)) restartBusiness("Marlet", peers);
    const bool protectListed = checkProtectProcess();
    if (!answeredLive(peers.schemePolicyOnlive) && peers.restartSchemePolicy) peers.restartSchemePolicy();
    return protectListed;
}

bool ZemBusinessManager::checkProtectProcess() {
    if (exists(paths::daemonExecutable()) && heldProtectJob().runs()) return true;
    // One reading of the job list answers both questions: is the job listed, and is its process
    // the daemon's -protect.
    const supervise::JobListing listing = supervise::jobListing(supervise::kProtectJobLabel);
    fileio::UniqueFd pidfd = listing.pid > 0 ? proclist::openPidfd(listing.pid) : fileio::UniqueFd();
    if (listing.listed && protectJobRuns(listing.pid)) {
        heldProtectJob().hold(std::move(pidfd));
        return true;
    }
    heldProtectJob().drop();
    log("心跳进程已停止，重新启动");
    const std::string path = supervise::jobFile(supervise::kProtectJobLabel);
    if (exists(path)) loadProtectJob(path);
    return listing.listed;
}

void ZemBusinessManager::startProtectService() {
    if (ProcessUtil::checkHeartBeatService(supervise::kProtectJobLabel)) return;
    const std::string path = supervise::jobFile(supervise::kProtectJobLabel);
    if (exists(path)) loadProtectJob(path);
}

void ZemBusinessManager::restartBusiness(const std::string& name, const Peers& peers) {
    std::string label;
    if (name.starts_with("Marlet")) {
        label = supervise::kRunnerJobLabel;
    } else if (name.starts_with("Tamber")) {
        label = supervise::kReportJobLabel;
    } else {
        return;
    }
    const std::string path = supervise::jobFile(label);
    if (!exists(path)) return;
    // A peer that launchd is restarting may not answer yet; an unload would end it again.
    if (supervise::launchdRestartsJob(label)) {
        log("[ZemBusinessManager] " + label + " is being restarted by launchd");
        return;
    }
    // The unload returns once the old process has ended, so the load never finds it still there.
    supervise::JobCommandOutcome unload = supervise::unloadJob(path);
    if (!unload.ok) log("[ZemBusinessManager] unload " + path + " error: " + unload.error);
    if (peers.sleep) {
        peers.sleep(std::chrono::seconds(1));
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    supervise::JobCommandOutcome load = supervise::loadJob(path);
    if (!load.ok) log("[ZemBusinessManager] load " + path + " error: " + load.error);
}

bool ZemBusinessManager::isZemClientExist() {
    return protectJobRuns(supervise::jobListing(supervise::kProtectJobLabel).pid);
}

bool ZemBusinessManager::protectJobRuns(pid_t jobPid) {
    if (!exists(paths::daemonExecutable())) {
        log("[isZemClientExist]Hollin is not exist");
        return false;
    }
    return ProcessUtil::jobProcessRunsDaemon(jobPid, "-protect");
}

}  // namespace hollin

}  // namespace ravaviza
