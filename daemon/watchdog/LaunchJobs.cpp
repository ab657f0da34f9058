#include "LaunchJobs.h"

#include <time.h>
#include <unistd.h>

#include <optional>

#include "platform/launchd/Client.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcStat.h"

namespace ravaviza::supervise {

namespace {

JobCommandOutcome outcomeOf(const launchd::Reply& reply) {
    JobCommandOutcome out;
    out.ok = reply.ok();
    if (reply.ok()) {
        out.result = reply.message;
    } else {
        out.error = reply.message.empty() ? std::string("launchd did not answer") : reply.message;
    }
    return out;
}

// How long ago the process started, by the boot clock /proc counts its start time in.
std::optional<std::chrono::duration<double>> processAge(pid_t pid) {
    std::optional<proclist::ProcStat> st = proclist::readProcStat(pid);
    timespec now{};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!st || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const double started = static_cast<double>(st->startTime) / static_cast<double>(ticks);
    return std::chrono::duration<double>(static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - started);
}

}  // namespace

bool launchdRestartsJob(const std::string& label, std::chrono::seconds grace) {
    launchd::Reply reply = launchd::client::list(label);
    if (!reply.ok() || reply.jobs.empty() || !reply.jobs.front().keepAlive) return false;
    const pid_t pid = reply.jobs.front().pid;
    if (pid <= 0) return true;
    std::optional<std::chrono::duration<double>> age = processAge(pid);
    return age && *age < grace;
}

std::string jobFile(const std::string& label) {
    return paths::launchDaemonsFolder() + "/" + label + ".plist";
}

bool jobListed(const std::string& label) {
    return jobListing(label).listed;
}

JobListing jobListing(const std::string& label) {
    JobListing out;
    if (label.empty()) return out;
    launchd::Reply reply = launchd::client::list();
    if (!reply.ok()) return out;
    for (const launchd::JobStatus& job : reply.jobs) {
        if (job.label.find(label) != std::string::npos) out.listed = true;
        if (job.label == label && job.pid > 0) out.pid = job.pid;
    }
    return out;
}

JobCommandOutcome loadJob(const std::string& path, bool writeAndForce) {
    launchd::LoadOptions options;
    options.write = writeAndForce;
    options.force = writeAndForce;
    return outcomeOf(launchd::client::load(path, options));
}

JobCommandOutcome unloadJob(const std::string& path) {
    return outcomeOf(launchd::client::unload(path));
}

}  // namespace ravaviza::supervise
