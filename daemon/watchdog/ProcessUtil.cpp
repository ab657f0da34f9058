#include "ProcessUtil.h"

#include <filesystem>

#include "LaunchJobs.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using common::LogCoreHelper;

namespace hollin {

namespace {

constexpr common::LogWriter log{common::daemonLog};

}  // namespace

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
    // For the -run job's own label, one reading of the job list answers both questions.
    const supervise::JobListing listing = supervise::jobListing(label);
    const pid_t runJob =
        label == supervise::kRunJobLabel ? listing.pid : supervise::jobListing(supervise::kRunJobLabel).pid;
    if (listing.listed && jobProcessRunsDaemon(runJob, "-run")) {
        log("check heartBeat is exist");
        return;
    }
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
