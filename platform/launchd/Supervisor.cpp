#include "Supervisor.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "JobRecords.h"
#include "platform/core/FileIO.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcStat.h"
#include "platform/spawn/Spawn.h"

extern char** environ;

namespace ravaviza::launchd {

namespace {

constexpr const char* kRootVariable = "RAVAVIZA_ROOT";

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool isUnderRoot(const std::string& path, const std::string& root) {
    return path == root || startsWith(path, root + "/");
}

// Absolute paths in a job file are paths of the machine, so they move under the root prefix
// like every product path.
std::string mapUnderRoot(const std::string& path) {
    const std::string root = paths::root();
    if (root.empty() || path.empty() || path.front() != '/' || isUnderRoot(path, root)) return path;
    return paths::under(path);
}

// The product's programs lie under the root prefix; system tools (/bin/sh, /usr/bin/python3)
// exist only outside it and run from there.
std::string resolveExecutable(const std::string& path) {
    std::string mapped = mapUnderRoot(path);
    if (mapped != path && ::access(mapped.c_str(), X_OK) != 0) return path;
    return mapped;
}

// The job's output file, appended to as the job's user; empty (and the caller relays the stream)
// when it cannot be opened.
fileio::UniqueFd openOutput(const std::string& path, const std::string& label,
                            const std::optional<OutputOwner>& owner) {
    std::string mapped = mapUnderRoot(path);
    fileio::UniqueFd fd = openJobOutput(mapped, owner);
    if (!fd) {
        std::fprintf(stderr, "launchd: %s: cannot open %s: %s; relaying to the journal\n", label.c_str(),
                     mapped.c_str(), std::strerror(errno));
    }
    return fd;
}

// The supervisor's environment, the job's EnvironmentVariables over it, and the root prefix
// last, so no job file can move a job out of the supervisor's root.
std::vector<std::string> jobEnvironment(const JobDescription& desc) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // The socket-activation variables are the supervisor's to set (it may itself have been
        // started with sockets): a job without names must not believe it got any.
        if (name == kRootVariable || name == "LISTEN_PID" || name == "LISTEN_FDS" ||
            name == "LISTEN_FDNAMES" || desc.environmentVariables.count(name)) {
            continue;
        }
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : desc.environmentVariables) {
        if (name != kRootVariable && name.rfind("LISTEN_", 0) != 0) env.push_back(name + "=" + value);
    }
    std::string root = paths::root();
    env.push_back(std::string(kRootVariable) + "=" + (root.empty() ? "/" : root));
    return env;
}

// Signals the job's process group (each job leads its own session), and the process itself
// should the group be gone already.
void signalJob(pid_t pid, int sig) {
    if (pid <= 0) return;
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

int exitStatusFromWait(int waitStatus) {
    return spawn::exitStatusFromWait(waitStatus);
}

void killRemains(pid_t jobPid) {
    if (jobPid <= 0) return;
    // The group id stays reserved while a member lives, so this reaches only the job's remains.
    ::kill(-jobPid, SIGKILL);
    for (pid_t member : proclist::membersOfGroupOrSession(jobPid)) ::kill(member, SIGKILL);
}

Supervisor::Supervisor(SupervisorOptions options) : options_(options) {
    // With no throttle at all a KeepAlive job that cannot start would be retried in a tight loop.
    options_.throttle = std::max(options_.throttle, std::chrono::duration<double>(0.1));
    options_.exitTimeout = std::max(options_.exitTimeout, std::chrono::duration<double>::zero());
}

Supervisor::~Supervisor() {
    std::vector<pid_t> running;
    for (auto& [label, job] : jobs_) {
        if (job.pid > 0) {
            signalJob(job.pid, SIGKILL);
            running.push_back(job.pid);
        }
    }
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t pid : running) {
        while (::waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        killRemains(pid);
    }
    for (auto& [label, job] : jobs_) job.pid = 0;
    saveRecords();
}

core::Result<void> Supervisor::resolveUser(Job& job) {
    job.runAs.reset();
    job.home.clear();
    job.scope = ipc::Scope::root();
    const std::string& name = job.desc.userName;
    if (name.empty()) return {};
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return core::textError("unknown user \"" + name + "\"");
    if (pw.pw_uid == ::geteuid()) return {};  // the supervisor's own user: nothing to switch
    if (::geteuid() != 0)
        return core::textError("only a root supervisor runs a job as another user (\"" + name + "\")");
    Job::RunAs user{pw.pw_uid, pw.pw_gid, {}};
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0 && count > 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    user.groups = std::move(groups);
    job.runAs = std::move(user);
    job.home = pw.pw_dir ? pw.pw_dir : "";
    job.scope = ipc::Scope::ofUser(pw.pw_uid);
    return {};
}

core::Result<void> Supervisor::openEndpoints(Job& job) {
    if (auto user = resolveUser(job); !user) {
        std::fprintf(stderr, "launchd: %s: %s\n", job.desc.label.c_str(), user.error().failureReason.c_str());
        job.endpoints.clear();
        return user;
    }
    const std::vector<std::string>& names = job.desc.machServices;
    std::vector<std::unique_ptr<ipc::ListeningEndpoint>> kept;
    for (auto& endpoint : job.endpoints) {
        if (!endpoint) continue;
        bool wanted = false;
        for (const std::string& name : names) {
            wanted = wanted || endpoint->path() == ipc::socketPath(ipc::ServiceKind::Xpc, name, job.scope);
        }
        if (wanted) kept.push_back(std::move(endpoint));
    }
    job.endpoints.clear();
    if (!names.empty()) ipc::ensureRuntimeFolder();
    // A root supervisor's own jobs run as root: their names are for root's clients only. A user's
    // job serves that user, whose 0700 folder keeps the others out.
    bool rootOnly = ::geteuid() == 0 && job.scope.isRoot();
    for (const std::string& name : names) {
        std::string path = ipc::socketPath(ipc::ServiceKind::Xpc, name, job.scope);
        auto same =
            std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e && e->path() == path; });
        if (same != kept.end()) {
            job.endpoints.push_back(std::move(*same));
            continue;
        }
        auto endpoint = ipc::ListeningEndpoint::open(ipc::ServiceKind::Xpc, name, rootOnly, job.scope);
        if (!endpoint) {
            core::ErrorValue error =
                core::prefixError("cannot register service name \"" + name + "\": ", endpoint.error());
            std::fprintf(stderr, "launchd: %s: %s\n", job.desc.label.c_str(), error.failureReason.c_str());
            job.endpoints.clear();
            return error;
        }
        job.endpoints.push_back(std::move(*endpoint));
    }
    return {};
}

void Supervisor::saveRecords(const std::string* label, pid_t pid, uint64_t startTime) {
    if (recordsPath_.empty()) return;
    std::vector<JobRecord> records;
    for (const auto& [name, job] : jobs_) {
        if (job.pid > 0 && !(label && name == *label)) records.push_back({job.pid, job.startTime, name});
    }
    if (label && pid > 0) records.push_back({pid, startTime, *label});
    if (!writeJobRecords(recordsPath_, records)) {
        std::fprintf(stderr, "launchd: cannot record the jobs in %s: %s\n", recordsPath_.c_str(),
                     std::strerror(errno));
    }
}

void Supervisor::forget(std::map<std::string, Job>::iterator it) {
    std::fprintf(stderr, "launchd: %s: unloaded\n", it->first.c_str());
    jobs_.erase(it);
}

std::chrono::duration<double> Supervisor::throttleOf(const Job& job) const {
    // Zero would let a job that cannot start be retried in a tight loop.
    return std::max(job.desc.throttleInterval ? std::chrono::duration<double>(*job.desc.throttleInterval)
                                              : options_.throttle,
                    std::chrono::duration<double>(0.1));
}

MonoTime Supervisor::earliestStart(const Job& job, MonoTime now) const {
    return job.lastStart ? std::max(now, after(*job.lastStart, throttleOf(job))) : now;
}

core::Result<void> Supervisor::start(Job& job, MonoTime now) {
    job.lastStart = now;
    job.restartAt.reset();
    const JobDescription& desc = job.desc;

    std::string root = paths::root();
    spawn::Options options;
    options.program = resolveExecutable(desc.executable());
    options.argv = desc.argv();
    options.environment = jobEnvironment(desc);
    options.workingDirectory =
        desc.workingDirectory.empty() ? (root.empty() ? "/" : root) : mapUnderRoot(desc.workingDirectory);
    options.grouping = spawn::Grouping::OwnSession;
    if (job.runAs) {
        // The user's own identity in the environment, not the supervisor's.
        std::vector<std::string>& env = *options.environment;
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"HOME", job.home},
                                          {"USER", desc.userName},
                                          {"LOGNAME", desc.userName}}) {
            if (desc.environmentVariables.count(name)) continue;
            const std::string prefix = name + "=";
            std::erase_if(env, [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; });
            env.push_back(name + "=" + value);
        }
        options.user = spawn::User{job.runAs->uid, job.runAs->gid, job.runAs->groups};
    }

    if (!job.endpoints.empty()) {
        std::string names;
        for (size_t i = 0; i < job.endpoints.size(); ++i) {
            options.passFds.push_back({job.endpoints[i]->fd(), static_cast<int>(3 + i)});
            if (i > 0) names += ":";
            names += ipc::socketFileName(ipc::ServiceKind::Xpc, desc.machServices[i]);
        }
        options.environment->push_back("LISTEN_FDS=" + std::to_string(job.endpoints.size()));
        options.environment->push_back("LISTEN_FDNAMES=" + names);
        options.setListenPid = true;
    }

    auto failed = [&](core::ErrorValue error) {
        std::fprintf(stderr, "launchd: %s: %s\n", desc.label.c_str(), error.failureReason.c_str());
        job.pid = 0;
        job.lastExitStatus = 127;
        if (desc.keepAlive) job.restartAt = after(now, throttleOf(job));
        saveRecords();
        return core::Result<void>(std::move(error));
    };
    // A job that runs as the supervisor's own user (root, on a real machine) runs only a program
    // that nobody else can change: one that another user could replace would run with root's rights.
    // The program is found once, and what was checked is what runs: once the check holds, nothing
    // on its path can change, and a program missing at the check is not looked for again.
    if (!job.runAs || job.runAs->uid == ::geteuid()) {
        std::string program = spawn::resolveProgram(options.program, *options.environment);
        if (!program.empty() && program.front() != '/') program = options.workingDirectory + "/" + program;
        struct stat found {};
        if (program.empty() || ::stat(program.c_str(), &found) != 0) {
            const int err = errno;
            return failed(core::prefixError("cannot start " + options.program + ": ", core::errnoError(err)));
        }
        if (!fileio::ownedOnlyBy(program, fileio::PathKind::File, ::geteuid(), true)) {
            return failed(
                core::textError("refused to start " + program + ": a user other than root can change it"));
        }
        options.program = program;
    }

    std::optional<OutputOwner> owner;
    if (job.runAs) owner = OutputOwner{job.runAs->uid, job.runAs->gid, job.runAs->groups};
    fileio::UniqueFd outFd = desc.standardOutPath.empty()
                                 ? fileio::UniqueFd()
                                 : openOutput(desc.standardOutPath, desc.label, owner);
    fileio::UniqueFd errFd = desc.standardErrorPath.empty()
                                 ? fileio::UniqueFd()
                                 : openOutput(desc.standardErrorPath, desc.label, owner);
    // Streams without a file of their own share one pipe to the supervisor.
    fileio::UniqueFd relayFd = !outFd || !errFd ? relay_.open(desc.label) : fileio::UniqueFd();
    auto stream = [relay = relayFd.get()](int fd) {
        if (fd >= 0) return spawn::Stream::file(fd);
        return relay >= 0 ? spawn::Stream::file(relay) : spawn::Stream::null();
    };
    options.input = spawn::Stream::null();
    options.output = stream(outFd.get());
    options.error = stream(errFd.get());
    // The job is on record before its program runs, so a crash of ours at any moment leaves no
    // job that the next supervisor does not know of.
    uint64_t startTime = 0;
    options.beforeExec = [&](pid_t pid) {
        startTime = recordOf(pid, desc.label).startTime;
        saveRecords(&desc.label, pid, startTime);
    };

    auto child = spawn::start(options);
    // The child holds its own copies now; the relay's write end must go so the relay sees the
    // end of the stream when the child's copies close.
    outFd.reset();
    errFd.reset();
    relayFd.reset();

    if (!child) return failed(core::prefixError("cannot start " + options.program + ": ", child.error()));
    job.pid = child->pid;
    job.startTime = startTime;
    if (options_.clock) job.lastStart = std::max(now, options_.clock());
    std::fprintf(stderr, "launchd: %s: started pid %d\n", desc.label.c_str(), static_cast<int>(job.pid));
    return {};
}

LoadResult Supervisor::load(const JobDescription& desc, LoadOptions options, MonoTime now) {
    LoadResult result;
    if (desc.disabled && !options.write && !options.force) {
        result.outcome = LoadOutcome::Disabled;
        return result;
    }
    auto it = jobs_.find(desc.label);
    if (it != jobs_.end()) {
        Job& job = it->second;
        if (job.stopping) {
            job.reloadDesc = desc;
            result.outcome = LoadOutcome::Loaded;
            return result;
        }
        if (job.pid > 0) {
            result.outcome = LoadOutcome::AlreadyRunning;
            result.pid = job.pid;
            return result;
        }
        // Loaded but not running: the caller wants it running (the daemon reloads a job it
        // found dead this way). The job file may have been replaced meanwhile.
        job.desc = desc;
        if (auto opened = openEndpoints(job); !opened) {
            result.outcome = LoadOutcome::NotLoaded;
            result.error = opened.error().failureReason;
            jobs_.erase(it);
            return result;
        }
        // A KeepAlive job waiting out its throttle starts when the throttle allows: loads by
        // the watchdogs join launchd's own restart and never make a crash loop faster.
        if (MonoTime due = earliestStart(job, now); job.desc.keepAlive && due > now) {
            job.restartAt = due;
            std::fprintf(stderr, "launchd: %s: loaded while it waits out its throttle; starts in %.1f s\n",
                         job.desc.label.c_str(), std::chrono::duration<double>(due - now).count());
            result.outcome = LoadOutcome::Scheduled;
            return result;
        }
        auto started = start(job, now);
        result.outcome = started ? LoadOutcome::Started : LoadOutcome::StartFailed;
        if (!started) result.error = started.error().failureReason;
        result.pid = job.pid;
        return result;
    }
    Job& job = jobs_[desc.label];
    job.desc = desc;
    if (auto opened = openEndpoints(job); !opened) {
        result.outcome = LoadOutcome::NotLoaded;
        result.error = opened.error().failureReason;
        jobs_.erase(desc.label);
        return result;
    }
    if (!desc.runAtLoad && !desc.keepAlive) {
        result.outcome = LoadOutcome::Loaded;
        return result;
    }
    auto started = start(job, now);
    result.outcome = started ? LoadOutcome::Started : LoadOutcome::StartFailed;
    if (!started) result.error = started.error().failureReason;
    result.pid = job.pid;
    return result;
}

UnloadOutcome Supervisor::unload(const std::string& label, MonoTime now) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) return UnloadOutcome::NotLoaded;
    Job& job = it->second;
    job.reloadDesc.reset();
    if (job.stopping) return UnloadOutcome::Stopping;
    if (job.pid <= 0) {
        forget(it);
        return UnloadOutcome::Removed;
    }
    job.stopping = true;
    job.restartAt.reset();
    job.killAt = after(now, options_.exitTimeout);
    signalJob(job.pid, SIGTERM);
    return UnloadOutcome::Stopping;
}

void Supervisor::unloadAll(MonoTime now) {
    std::vector<std::string> labels;
    for (const auto& [label, job] : jobs_) labels.push_back(label);
    for (const std::string& label : labels) unload(label, now);
}

JobInfo Supervisor::info(const Job& job) {
    return JobInfo{job.desc, job.pid, job.lastExitStatus, job.stopping};
}

std::vector<JobInfo> Supervisor::list() const {
    std::vector<JobInfo> out;
    out.reserve(jobs_.size());
    for (const auto& [label, job] : jobs_) out.push_back(info(job));
    return out;
}

std::optional<JobInfo> Supervisor::job(const std::string& label) const {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) return std::nullopt;
    return info(it->second);
}

bool Supervisor::isStopping(const std::string& label) const {
    auto it = jobs_.find(label);
    return it != jobs_.end() && it->second.stopping;
}

bool Supervisor::childExited(pid_t pid, int waitStatus, MonoTime now) {
    if (pid <= 0) return false;
    auto it = std::find_if(jobs_.begin(), jobs_.end(),
                           [pid](const auto& entry) { return entry.second.pid == pid; });
    if (it == jobs_.end()) return false;
    Job& job = it->second;
    job.pid = 0;
    job.lastExitStatus = exitStatusFromWait(waitStatus);
    std::fprintf(stderr, "launchd: %s: pid %d ended with status %d\n", it->first.c_str(),
                 static_cast<int>(pid), job.lastExitStatus);
    // What the job left behind in its group and session goes with it, so a new instance never
    // runs beside the remains of the old one.
    killRemains(pid);
    saveRecords();
    if (job.stopping) {
        if (!job.reloadDesc) {
            forget(it);
            return true;
        }
        job.desc = *job.reloadDesc;
        job.reloadDesc.reset();
        job.stopping = false;
        job.killAt.reset();
        if (!openEndpoints(job)) {
            forget(it);
            return true;
        }
        // A failed start is logged and, for a job kept alive, retried after the throttle.
        if (job.desc.runAtLoad || job.desc.keepAlive) (void)start(job, now);
        return true;
    }
    if (job.desc.keepAlive) job.restartAt = earliestStart(job, now);
    return true;
}

void Supervisor::reapChildren(MonoTime now) {
    std::vector<pid_t> running;
    for (const auto& [label, job] : jobs_) {
        if (job.pid > 0) running.push_back(job.pid);
    }
    for (pid_t pid : running) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) childExited(pid, status, now);
    }
}

void Supervisor::tick(MonoTime now) {
    for (auto& [label, job] : jobs_) {
        if (job.restartAt && *job.restartAt <= now && job.pid == 0 && !job.stopping) (void)start(job, now);
        if (job.killAt && *job.killAt <= now && job.pid > 0) {
            std::fprintf(stderr, "launchd: %s: pid %d did not stop in time; killing it\n", label.c_str(),
                         static_cast<int>(job.pid));
            signalJob(job.pid, SIGKILL);
            job.killAt.reset();
        }
    }
}

std::optional<MonoTime> Supervisor::nextDeadline() const {
    std::optional<MonoTime> next;
    auto consider = [&next](const std::optional<MonoTime>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [label, job] : jobs_) {
        consider(job.restartAt);
        consider(job.killAt);
    }
    return next;
}

std::optional<MonoTime> Supervisor::nextDemandWatch(MonoTime now) const {
    std::optional<MonoTime> next;
    for (const auto& [label, job] : jobs_) {
        if (job.endpoints.empty() || job.pid > 0 || job.stopping || !job.lastStart) continue;
        MonoTime at = after(*job.lastStart, throttleOf(job));
        if (at > now && (!next || at < *next)) next = at;
    }
    return next;
}

std::vector<Supervisor::DemandSocket> Supervisor::demandSockets(MonoTime now) const {
    std::vector<DemandSocket> out;
    for (const auto& [label, job] : jobs_) {
        if (job.endpoints.empty() || job.pid > 0 || job.stopping || job.restartAt) continue;
        if (job.lastStart && now < after(*job.lastStart, throttleOf(job))) continue;
        for (const auto& endpoint : job.endpoints) out.push_back(DemandSocket{endpoint->fd(), label});
    }
    return out;
}

bool Supervisor::demand(const std::string& label, MonoTime now) {
    auto it = jobs_.find(label);
    if (it == jobs_.end()) return false;
    Job& job = it->second;
    if (job.pid > 0 || job.stopping || job.endpoints.empty()) return false;
    std::fprintf(stderr, "launchd: %s: a client is waiting; starting it\n", label.c_str());
    return start(job, now).ok();
}

}  // namespace ravaviza::launchd
