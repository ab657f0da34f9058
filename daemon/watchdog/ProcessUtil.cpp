#include "ProcessUtil.h"

#include <filesystem>

#include "LaunchJobs.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "platform/core/Mutex.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using common::LogCoreHelper;

namespace hollin {

namespace {

constexpr common::LogWriter log{common::daemonLog};

// The -run job's process the last check found. Never destroyed: ticks may outlive main.
HeldJobProcess& heldRunJob() {
    static HeldJobProcess* held = new HeldJobProcess;
    return *held;
}

}  // namespace

bool HeldJobProcess::runs() {
    core::MutexLock lock(mutex_);
    if (!pidfd_) return false;
    if (proclist::pidfdEnded(pidfd_) || program_ != paths::daemonExecutable()) {
        pidfd_.reset();
        return false;
    }
    return true;
}

void HeldJobProcess::hold(fileio::UniqueFd pidfd) {
    if (pidfd && proclist::pidfdEnded(pidfd)) pidfd.reset();
    core::MutexLock lock(mutex_);
    pidfd_ = std::move(pidfd);
    program_ = paths::daemonExecutable();
}

void HeldJobProcess::drop() {
    core::MutexLock lock(mutex_);
    pidfd_.reset();
}

bool ProcessUtil::checkHeartBeatService(const std::string& label) {
    return supervise::jobListed(label);
}

bool ProcessUtil::jobProcessRunsDaemon(pid_t pid, const std::string& mode) {
    if (pid <= 0) return false;
    auto process = proclist::runningProcess(pid, paths::daemonExecutable());
    return process && process->lastArgumentIs(mode);
}

bool ProcessUtil::daemonJobRuns(const std::string& label, const std::string& mode) {
    return jobProcessRunsDaemon(supervise::jobListing(label).pid, mode);
}

bool ProcessUtil::isZemClientExist() {
    return daemonJobRuns(supervise::kRunJobLabel, "-run");
}

void ProcessUtil::checkHeartBeatServiceAndLaunch(const std::string& label) {
    const bool ownLabel = label == supervise::kRunJobLabel;
    if (ownLabel && heldRunJob().runs()) {
        log("check heartBeat is exist");
        return;
    }
    // For the -run job's own label, one reading of the job list answers both questions.
    const supervise::JobListing listing = supervise::jobListing(label);
    const pid_t runJob = ownLabel ? listing.pid : supervise::jobListing(supervise::kRunJobLabel).pid;
    fileio::UniqueFd pidfd = ownLabel && runJob > 0 ? proclist::openPidfd(runJob) : fileio::UniqueFd();
    if (listing.listed && jobProcessRunsDaemon(runJob, "-run")) {
        if (ownLabel) heldRunJob().hold(std::move(pidfd));
        log("check heartBeat is exist");
        return;
    }
    if (ownLabel) heldRunJob().drop();
    const std::string path = supervise::jobFile(label);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        supervise::JobCommandOutcome out = supervise::loadJob(path);
        log("主心跳进程已停止，重新启动");
        if (!out.ok) log("[ProcessUtil] launchctl load " + path + " error: " + out.error);
    } else {
        log("主心跳进程已停止，重新启动\n 主心跳plist文件不存在");
    }
}

}  // namespace hollin

}  // namespace ravaviza
