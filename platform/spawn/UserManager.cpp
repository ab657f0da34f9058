#include "UserManager.h"

#include <grp.h>
#include <sys/stat.h>

#include "Spawn.h"
#include "platform/paths/Paths.h"

namespace ravaviza::spawn {

bool userManagerRuns(uid_t uid) {
    struct stat st {};
    if (::lstat(paths::under("/run/systemd/system").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string socket = paths::under("/run/user/" + std::to_string(uid) + "/systemd/private");
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

std::vector<std::string> userManagerCommand(const std::string& user, const std::string& program,
                                            const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv{kSystemdRun, "--user", "--machine=" + user + "@", "--collect", "--quiet"};
    for (const auto& [name, value] : environment) argv.push_back("--setenv=" + name + "=" + value);
    argv.push_back("--");
    argv.push_back(program);
    return argv;
}

core::Result<void> startThroughUserManager(const std::string& user, const std::string& program,
                                           const std::map<std::string, std::string>& environment,
                                           std::chrono::seconds deadline, const std::string& systemdRun) {
    Options options;
    options.program = systemdRun;
    options.argv = userManagerCommand(user, program, environment);
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    options.workingDirectory = "/";
    RunLimits limits;
    limits.deadline = deadline;
    limits.maxStreamBytes = 4096;
    RunResult r = run(options, limits);
    if (!r.started()) return core::prefixError(systemdRun + ": ", core::errnoError(r.spawnError));
    if (r.timedOut) return core::textError(systemdRun + " did not end in time");
    const int status = r.waitStatus ? exitStatusFromWait(*r.waitStatus) : -1;
    if (status == 0) return {};
    // Its error lines, joined into the one log line they end up in.
    std::string reason;
    for (char c : r.error) {
        if (c == '\n') {
            if (!reason.empty() && !reason.ends_with("; ")) reason += "; ";
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            reason += c;
        }
    }
    while (reason.ends_with("; ")) reason.resize(reason.size() - 2);
    return core::textError(systemdRun + " ended with " + std::to_string(status) +
                           (reason.empty() ? std::string() : ": " + reason));
}

std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return {gid};
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

}  // namespace ravaviza::spawn
