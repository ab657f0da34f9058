#include "Service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <thread>

#include "Client.h"
#include "JobRecords.h"
#include "Protocol.h"
#include "platform/archive/Plist.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/Framing.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcStat.h"

namespace ravaviza::launchd {

namespace {

// A request must arrive within this time of the connection; its frame within kReadWait
// once the first bytes are there. The loop serves everyone, so no client may hold it long.
constexpr std::chrono::seconds kClientIdle{5};
constexpr std::chrono::seconds kReadWait{1};
constexpr std::chrono::seconds kWriteWait{2};
// After SIGKILL: time for the processes to end and be reaped.
constexpr std::chrono::seconds kReapWait{2};
// The longest single poll wait; a deadline further off is reached in several waits.
constexpr std::chrono::hours kLongestWait{24};

MonoTime monotonicNow() {
    return std::chrono::steady_clock::now();
}

SupervisorOptions withClock(SupervisorOptions options) {
    if (!options.clock) options.clock = monotonicNow;
    return options;
}

JobStatus statusOf(const JobInfo& info) {
    JobStatus s;
    s.label = info.desc.label;
    s.pid = info.pid;
    s.lastExitStatus = info.lastExitStatus;
    s.keepAlive = info.desc.keepAlive;
    s.program = info.desc.executable();
    s.programArguments = info.desc.argv();
    return s;
}

Reply makeReply(ReplyStatus status, std::string message = {}) {
    Reply r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

class Server {
  public:
    explicit Server(const ServiceOptions& options)
        : options_(options), supervisor_(withClock(options.supervisor)) {}
    ~Server();
    int run();

  private:
    struct Connection {
        fileio::UniqueFd fd;
        MonoTime acceptedAt{};
    };
    struct PendingUnload {
        fileio::UniqueFd fd;
        std::string label;
        MonoTime giveUpAt{};
    };

    bool setUp();
    // Ends the jobs a previous supervisor of this root left running (it crashed or was killed).
    void endJobsOfPreviousLife();
    void loadBootJobs(MonoTime now);
    void acceptClients(MonoTime now);
    // Reads and answers one request; false when the connection is done with.
    bool serve(Connection& c, MonoTime now);
    // The reply, or nothing when it must wait (an unload answers once the job has ended).
    std::optional<Reply> handle(const archive::Value& request, fileio::UniqueFd& fd, MonoTime now);
    Reply handleLoad(const archive::Value& request, MonoTime now);
    // A job still stopping takes fd along, answered once it has ended.
    std::optional<Reply> handleUnload(const archive::Value& request, fileio::UniqueFd& fd, MonoTime now);
    Reply handleList(const archive::Value& request);
    // Reaps every child that has ended; false once the supervisor has no child at all (as
    // subreaper it then has no descendant either).
    bool reapAll(MonoTime now);
    void readSignals(MonoTime now);
    // Moves the orderly stop on: the jobs first, then whatever they left running (orphans
    // adopted as subreaper, processes in sessions of their own) with SIGTERM and, after the
    // stop grace, SIGKILL. True when the supervisor may end.
    bool advanceStop(MonoTime now, bool childrenLeft);
    // Signals every live descendant; the number signalled.
    static size_t signalDescendants(int sig, bool log);
    void finishPendingUnloads(MonoTime now);
    static void answer(fileio::UniqueFd fd, const Reply& reply);
    int pollTimeoutMs(MonoTime now) const;

    ServiceOptions options_;
    Supervisor supervisor_;
    std::string socketPath_;
    fileio::UniqueFd lockFd_;
    fileio::UniqueFd listenFd_;
    fileio::UniqueFd signalFd_;
    std::list<Connection> connections_;
    std::list<PendingUnload> pendingUnloads_;
    bool shuttingDown_ = false;
    enum class StopPhase { Jobs, Leftovers, Killing } stopPhase_ = StopPhase::Jobs;
    // The end of the current stop phase.
    MonoTime stopDeadline_{};
};

// The descriptors close as the members go, the lock last.
Server::~Server() {
    if (listenFd_) ::unlink(socketPath_.c_str());
}

bool Server::setUp() {
    std::string folder = paths::runtimeFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "launchd: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return false;
    }

    // One supervisor per root: a second one would unlink the first one's socket.
    std::string lockPath = folder + "/launchd.lock";
    lockFd_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // A supervisor killed while it started a job leaves the lock with that child until the child
    // executes the job's program (the descriptor is closed on exec): a busy machine can take a
    // while to get there. A live supervisor holds the lock for good, so a few seconds' patience
    // tells the two apart.
    bool locked = lockFd_ && ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) == 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lockFd_ && !locked && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        locked = ::flock(lockFd_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        std::fprintf(stderr, "launchd: another launchd runs for %s\n", folder.c_str());
        return false;
    }

    socketPath_ = socketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "launchd: socket path too long: %s\n", socketPath_.c_str());
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    ::unlink(socketPath_.c_str());
    listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd_) return false;
    // Created 0600 from the start: there is no moment at which another user could connect.
    mode_t old = ::umask(0177);
    int bound = ::bind(listenFd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listenFd_.get(), 32) != 0) {
        std::fprintf(stderr, "launchd: cannot listen on %s: %s\n", socketPath_.c_str(), std::strerror(errno));
        return false;
    }

    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    signalFd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_) return false;
    // Processes that the jobs leave behind become ours when their parent ends: they are reaped
    // here, never linger as zombies, and end with the jobs when the supervisor stops.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    endJobsOfPreviousLife();
    return true;
}

void Server::endJobsOfPreviousLife() {
    std::string path = paths::runtimeFolder() + "/launchd.jobs";
    std::vector<JobRecord> records = readJobRecords(path);
    for (const JobRecord& r : endLeftoverJobs(records, options_.supervisor.exitTimeout)) {
        std::fprintf(stderr, "launchd: %s: ended pid %d left by a previous launchd\n", r.label.c_str(),
                     static_cast<int>(r.pid));
    }
    // Only now, with the lock held and the old jobs gone, does this supervisor keep the record.
    supervisor_.recordJobsIn(path);
    if (!writeJobRecords(path, {})) {
        std::fprintf(stderr, "launchd: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

void Server::loadBootJobs(MonoTime now) {
    std::string folder = paths::launchDaemonsFolder();
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".plist") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& path : files) {
        auto desc = readJobFile(path);
        if (!desc) {
            std::fprintf(stderr, "launchd: %s: %s\n", path.c_str(), desc.error().failureReason.c_str());
            continue;
        }
        supervisor_.load(*desc, {}, now);
    }
}

void Server::answer(fileio::UniqueFd fd, const Reply& reply) {
    if (std::optional<archive::Data> bytes =
            archive::serializePlist(protocol::encodeReply(reply), archive::PlistFormat::Binary)) {
        ipc::writeFrame(fd.get(), *bytes, ipc::deadlineAfter(kWriteWait));
    }
}

void Server::acceptClients(MonoTime now) {
    for (;;) {
        fileio::UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        bool allowed = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       (cred.uid == 0 || cred.uid == ::geteuid());
        if (!allowed) {
            std::fprintf(stderr, "launchd: refused a client of uid %u\n", static_cast<unsigned>(cred.uid));
            answer(std::move(fd), makeReply(ReplyStatus::Failed, "Operation not permitted"));
            continue;
        }
        connections_.push_back(Connection{std::move(fd), now});
    }
}

Reply Server::handleLoad(const archive::Value& request, MonoTime now) {
    const archive::Value* path = request.find(protocol::kPath);
    if (!path || !path->string() || path->string()->empty()) return makeReply(ReplyStatus::Failed, "no path");
    auto desc = readJobFile(*path->string());
    if (!desc) return makeReply(ReplyStatus::Failed, desc.error().failureReason);
    LoadOptions flags;
    if (const archive::Value* w = request.find(protocol::kWrite)) flags.write = w->boolean().value_or(false);
    if (const archive::Value* f = request.find(protocol::kForce)) flags.force = f->boolean().value_or(false);
    if (const archive::Value* u = request.find(protocol::kUserName);
        u && u->string() && !u->string()->empty()) {
        desc->userName = *u->string();
    }
    LoadResult result = supervisor_.load(*desc, flags, now);
    switch (result.outcome) {
        case LoadOutcome::Started:
        case LoadOutcome::Loaded:
            return makeReply(ReplyStatus::Ok);
        case LoadOutcome::AlreadyRunning:
            return makeReply(ReplyStatus::Ok, "service already loaded");
        case LoadOutcome::Scheduled:
            return makeReply(ReplyStatus::Ok, "service starts after its throttle interval");
        case LoadOutcome::Disabled:
            return makeReply(ReplyStatus::Failed, "service is disabled (load it with -w or -F)");
        case LoadOutcome::StartFailed:
        case LoadOutcome::NotLoaded:
            return makeReply(ReplyStatus::Failed, result.error);
    }
    return makeReply(ReplyStatus::Failed, "unexpected load outcome");
}

std::optional<Reply> Server::handleUnload(const archive::Value& request, fileio::UniqueFd& fd, MonoTime now) {
    const archive::Value* path = request.find(protocol::kPath);
    if (!path || !path->string() || path->string()->empty()) return makeReply(ReplyStatus::Failed, "no path");
    std::string label;
    auto desc = readJobFile(*path->string());
    if (desc) {
        label = desc->label;
    } else {
        // The file may be gone or broken by now; the job loaded from it is still ours to stop.
        for (const JobInfo& info : supervisor_.list()) {
            if (info.desc.path == *path->string()) label = info.desc.label;
        }
        if (label.empty()) return makeReply(ReplyStatus::Failed, desc.error().failureReason);
    }
    switch (supervisor_.unload(label, now)) {
        case UnloadOutcome::NotLoaded:
            return makeReply(ReplyStatus::NotFound, "Could not find specified service");
        case UnloadOutcome::Removed:
            return makeReply(ReplyStatus::Ok);
        case UnloadOutcome::Stopping:
            pendingUnloads_.push_back(PendingUnload{
                std::move(fd), label, after(now, options_.supervisor.exitTimeout + kClientIdle)});
            return std::nullopt;
    }
    return makeReply(ReplyStatus::Failed, "unexpected unload outcome");
}

Reply Server::handleList(const archive::Value& request) {
    Reply reply = makeReply(ReplyStatus::Ok);
    if (const archive::Value* label = request.find(protocol::kLabel); label && label->string()) {
        std::optional<JobInfo> info = supervisor_.job(*label->string());
        if (!info) {
            return makeReply(ReplyStatus::NotFound,
                             "Could not find service \"" + *label->string() + "\" in domain for port");
        }
        reply.jobs.push_back(statusOf(*info));
        return reply;
    }
    for (const JobInfo& info : supervisor_.list()) reply.jobs.push_back(statusOf(info));
    return reply;
}

std::optional<Reply> Server::handle(const archive::Value& request, fileio::UniqueFd& fd, MonoTime now) {
    const archive::Value* command = request.find(protocol::kCommand);
    if (!command || !command->string()) return makeReply(ReplyStatus::Failed, "no command");
    const std::string& name = *command->string();
    if (name == "list") return handleList(request);
    if (shuttingDown_) return makeReply(ReplyStatus::Failed, "launchd is shutting down");
    if (name == "load") return handleLoad(request, now);
    if (name == "unload") return handleUnload(request, fd, now);
    return makeReply(ReplyStatus::Failed, "unknown command: " + name);
}

bool Server::serve(Connection& c, MonoTime now) {
    std::vector<uint8_t> bytes;
    ipc::FrameStatus s =
        ipc::readFrame(c.fd.get(), bytes, protocol::kMaxFrameBytes, ipc::deadlineAfter(kReadWait));
    if (s != ipc::FrameStatus::Ok) {
        if (s == ipc::FrameStatus::TooLarge)
            answer(std::move(c.fd), makeReply(ReplyStatus::Failed, "request too large"));
        return false;
    }
    auto request = archive::parsePlist(bytes);
    if (!request) {
        answer(std::move(c.fd),
               makeReply(ReplyStatus::Failed, "malformed request: " + request.error().failureReason));
        return false;
    }
    if (std::optional<Reply> reply = handle(*request, c.fd, now)) answer(std::move(c.fd), *reply);
    return false;
}

bool Server::reapAll(MonoTime now) {
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid == 0) return true;
        if (pid < 0) return errno != ECHILD;
        supervisor_.childExited(pid, status, now);
    }
}

void Server::readSignals(MonoTime now) {
    signalfd_siginfo info{};
    while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !shuttingDown_) {
            std::fprintf(stderr, "launchd: stopping every job\n");
            shuttingDown_ = true;
            // The stop grace, then time for the SIGKILLed processes to be reaped.
            stopPhase_ = StopPhase::Jobs;
            stopDeadline_ = after(now, options_.supervisor.exitTimeout + kReapWait);
            supervisor_.unloadAll(now);
        }
    }
}

void Server::finishPendingUnloads(MonoTime now) {
    for (auto it = pendingUnloads_.begin(); it != pendingUnloads_.end();) {
        if (!supervisor_.isStopping(it->label)) {
            answer(std::move(it->fd), makeReply(ReplyStatus::Ok));
        } else if (now >= it->giveUpAt) {
            answer(std::move(it->fd), makeReply(ReplyStatus::Failed, "the job did not end in time"));
        } else {
            ++it;
            continue;
        }
        it = pendingUnloads_.erase(it);
    }
}

size_t Server::signalDescendants(int sig, bool log) {
    size_t count = 0;
    for (const proclist::ProcStat& st : proclist::descendantsOf(::getpid())) {
        if (!proclist::signalIfSame(st, sig)) continue;
        ++count;
        if (log) {
            std::fprintf(stderr, "launchd: pid %d, left running by the jobs, gets %s\n",
                         static_cast<int>(st.pid), sig == SIGKILL ? "SIGKILL" : "SIGTERM");
        }
    }
    return count;
}

bool Server::advanceStop(MonoTime now, bool childrenLeft) {
    switch (stopPhase_) {
        case StopPhase::Jobs:
            if (!supervisor_.empty() && now < stopDeadline_) return false;
            if (!childrenLeft || signalDescendants(SIGTERM, true) == 0) return true;
            stopPhase_ = StopPhase::Leftovers;
            stopDeadline_ = after(now, options_.supervisor.exitTimeout);
            return false;
        case StopPhase::Leftovers:
            if (!childrenLeft) return true;
            if (now < stopDeadline_) return false;
            signalDescendants(SIGKILL, true);
            stopPhase_ = StopPhase::Killing;
            stopDeadline_ = after(now, kReapWait);
            return false;
        case StopPhase::Killing:
            if (!childrenLeft) return true;
            if (now >= stopDeadline_) {
                std::fprintf(stderr, "launchd: processes left by the jobs did not end in time\n");
                return true;
            }
            // Anything forked between the walk and the signal.
            signalDescendants(SIGKILL, false);
            return false;
    }
    return true;
}

int Server::pollTimeoutMs(MonoTime now) const {
    // Every change of state comes with a descriptor event (a client, job output, the signalfd's
    // SIGCHLD) or lies at one of these deadlines: with none pending the wait has no timeout.
    std::optional<MonoTime> until = supervisor_.nextDeadline();
    auto consider = [&until](MonoTime t) {
        if (!until || t < *until) until = t;
    };
    for (const Connection& c : connections_) consider(c.acceptedAt + kClientIdle);
    for (const PendingUnload& p : pendingUnloads_) consider(p.giveUpAt);
    if (std::optional<MonoTime> watch = supervisor_.nextDemandWatch(now)) consider(*watch);
    if (shuttingDown_) consider(stopDeadline_);
    if (!until) return -1;
    const double ms = std::chrono::duration<double, std::milli>(*until - now).count();
    // Rounded up, so the loop wakes once the deadline has passed rather than just before it.
    return ms <= 0 ? 0
                   : static_cast<int>(
                         std::min<double>(std::ceil(ms), std::chrono::milliseconds(kLongestWait).count()));
}

int Server::run() {
    if (!setUp()) return 1;
    std::fprintf(stderr, "launchd: listening on %s\n", socketPath_.c_str());
    if (options_.loadBootJobs) loadBootJobs(monotonicNow());

    for (;;) {
        MonoTime now = monotonicNow();
        std::vector<pollfd> fds;
        fds.push_back({signalFd_.get(), POLLIN, 0});
        fds.push_back({listenFd_.get(), POLLIN, 0});
        // Clients of on-demand jobs that do not run: a connection starts the job, which then
        // accepts it; nothing here accepts on these sockets.
        std::vector<Supervisor::DemandSocket> demand;
        if (!shuttingDown_) demand = supervisor_.demandSockets(now);
        for (const auto& d : demand) fds.push_back({d.fd, POLLIN, 0});
        const size_t firstOutput = fds.size();
        const std::vector<int> outputs = supervisor_.outputFds();
        for (int fd : outputs) fds.push_back({fd, POLLIN, 0});
        const size_t firstConnection = fds.size();
        for (const Connection& c : connections_) fds.push_back({c.fd.get(), POLLIN, 0});
        int r = ::poll(fds.data(), fds.size(), pollTimeoutMs(now));
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "launchd: poll: %s\n", std::strerror(errno));
            break;
        }
        now = monotonicNow();
        readSignals(now);
        // Always reap: one SIGCHLD may stand for several ended children.
        reapAll(now);
        if (fds[1].revents & POLLIN) acceptClients(now);
        for (size_t d = 0; d < demand.size(); ++d) {
            if (fds[2 + d].revents & POLLIN) supervisor_.demand(demand[d].label, now);
        }

        for (size_t o = 0; o < outputs.size(); ++o) {
            if (fds[firstOutput + o].revents & (POLLIN | POLLHUP | POLLERR))
                supervisor_.relayOutput(outputs[o]);
        }

        size_t i = firstConnection;
        for (auto it = connections_.begin(); it != connections_.end(); ++i) {
            bool keep = true;
            if (i < fds.size() && fds[i].fd == it->fd.get() &&
                (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                keep = serve(*it, now);
            } else if (now >= it->acceptedAt + kClientIdle) {
                keep = false;
            }
            it = keep ? std::next(it) : connections_.erase(it);
        }

        supervisor_.tick(now);
        const bool childrenLeft = reapAll(now);
        finishPendingUnloads(now);
        if (shuttingDown_ && advanceStop(now, childrenLeft)) break;
    }
    // Any job still there is killed and reaped by the supervisor's destructor.
    return 0;
}

}  // namespace

int runService(const ServiceOptions& options) {
    // Signals arrive through the signalfd; jobs get a clean mask and default handlers.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    {
        Server server(options);
        status = server.run();
    }
    // Written once every job has ended and the socket is gone.
    if (status == 0) std::fprintf(stderr, "launchd: stopped\n");
    return status;
}

}  // namespace ravaviza::launchd
