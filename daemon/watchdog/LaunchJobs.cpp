#include "LaunchJobs.h"

#include "platform/launchd/Client.h"
#include "platform/paths/Paths.h"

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

}  // namespace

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
