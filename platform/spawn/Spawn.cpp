#include "Spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>

#include "platform/core/DeadlineFd.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/WorkQueue.h"

extern char** environ;

namespace ravaviza::spawn {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kListenPid = "LISTEN_PID=";
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// A null-terminated array of C strings over owned storage, for argv and envp.
class CStringArray {
  public:
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }
    // The storage of entry i, writable in the forked child before exec.
    char* entry(size_t i) { return strings_[i].data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

std::string_view variableName(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> environmentOf(const Options& options) {
    if (options.environment) return *options.environment;
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

// Whether fd becomes readable (data or end of file) within limit.
bool reportSettles(int fd, milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;  // the read that follows reports it
        if (r == 0 && left <= 0) return false;
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string resolveProgram(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) {
        errno = ENOENT;
        return {};
    }
    if (program.find('/') != std::string::npos) return program;
    std::string searchPath = kDefaultSearchPath;
    for (const std::string& e : env) {
        if (variableName(e) == "PATH") searchPath = e.substr(5);
    }
    size_t begin = 0;
    for (;;) {
        size_t end = searchPath.find(':', begin);
        std::string folder =
            searchPath.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    errno = ENOENT;
    return {};
}

namespace {

// Writes all of data, ignoring a reader that has gone: SIGPIPE is held back in this thread and
// any that the write raised is taken from the pending set.
ssize_t writeWithoutSigpipe(int fd, const void* data, size_t size) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    int saved = errno;
    if (n < 0 && errno == EPIPE && !alreadyPending) {
        timespec zero{0, 0};
        ::sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

int openPidfd(pid_t pid) {
    // Through syscall(): this glibc declares pidfd_open without C linkage for C++.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool makePipe(fileio::UniqueFd& readEnd, fileio::UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// The child side, between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void childFail(int reportFd, int err) {
    ssize_t ignored = ::write(reportFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    char* listenPidEntry;  // "LISTEN_PID=" and room for the digits, or null
    const char* workingDirectory;
    Grouping grouping;
    const User* user;
    // Descriptors to place: sources[i] goes to targets[i]; -1 sources open /dev/null.
    int sources[64];
    int targets[64];
    int readWrite[64];  // for /dev/null: the open flags
    size_t count;
    int highest;  // above every descriptor named here
    int reportFd;
    int gateFd;  // -1: no gate
};

[[noreturn]] void runChild(ChildPlan& plan) {
    // Default handling of every signal and an empty mask, whatever the caller had.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.grouping == Grouping::OwnSession) {
        if (::setsid() < 0) childFail(plan.reportFd, errno);
    } else if (plan.grouping == Grouping::OwnGroup) {
        if (::setpgid(0, 0) != 0) childFail(plan.reportFd, errno);
    }

    // Move the report and gate pipes and every source above all numbers in play, then place the
    // sources; a source may sit at another one's target number.
    int high = plan.highest;
    int report = high;
    if (::dup3(plan.reportFd, report, O_CLOEXEC) < 0) childFail(plan.reportFd, errno);
    int gate = -1;
    if (plan.gateFd >= 0) {
        gate = high + 1;
        if (::dup3(plan.gateFd, gate, O_CLOEXEC) < 0) childFail(report, errno);
    }
    int staging = high + 2;
    for (size_t i = 0; i < plan.count; ++i) {
        int src = plan.sources[i];
        if (src < 0) {
            src = ::open("/dev/null", plan.readWrite[i] | O_CLOEXEC);
            if (src < 0) childFail(report, errno);
        }
        // A freshly opened /dev/null may land on its own staging number already.
        if (src != staging + static_cast<int>(i) &&
            ::dup3(src, staging + static_cast<int>(i), O_CLOEXEC) < 0) {
            childFail(report, errno);
        }
    }
    int maxTarget = STDERR_FILENO;
    for (size_t i = 0; i < plan.count; ++i) {
        if (::dup2(staging + static_cast<int>(i), plan.targets[i]) < 0) childFail(report, errno);
        maxTarget = std::max(maxTarget, plan.targets[i]);
    }
    // Nothing else of the caller's reaches the program, not even between the numbers given.
    for (int fd = STDERR_FILENO + 1; fd < maxTarget; ++fd) {
        bool wanted = false;
        for (size_t i = 0; i < plan.count; ++i) wanted = wanted || plan.targets[i] == fd;
        if (!wanted) ::close(fd);
    }
    if (maxTarget + 1 <= high - 1) ::syscall(SYS_close_range, maxTarget + 1, high - 1, 0);
    ::syscall(SYS_close_range, staging, ~0U, 0);
    if (gate < 0) ::syscall(SYS_close_range, high + 1, high + 1, 0);

    if (plan.user) {
        const User& u = *plan.user;
        if (::setgroups(u.groups.size(), u.groups.data()) != 0) childFail(report, errno);
        if (::setgid(u.gid) != 0) childFail(report, errno);
        if (::setuid(u.uid) != 0) childFail(report, errno);
    }
    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) childFail(report, errno);

    if (plan.listenPidEntry) {
        char digits[24];
        int n = 0;
        for (unsigned long v = static_cast<unsigned long>(::getpid()); v != 0 || n == 0; v /= 10) {
            digits[n++] = static_cast<char>('0' + v % 10);
        }
        char* out = plan.listenPidEntry + std::strlen(kListenPid);
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
    }

    if (gate >= 0) {
        char go = 0;
        ssize_t r;
        do {
            r = ::read(gate, &go, 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) ::_exit(127);
    }
    ::execve(plan.path, plan.argv, plan.envp);
    childFail(report, errno);
}

}  // namespace

int exitStatusFromWait(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return -WTERMSIG(waitStatus);
    return 0;
}

core::Result<Child> start(const Options& options) {
    auto fail = [](int err) { return core::errnoError(err); };

    std::vector<std::string> env = environmentOf(options);
    std::string path = resolveProgram(options.program, env);
    if (path.empty()) return fail(errno);

    std::optional<size_t> listenPidIndex;
    if (options.setListenPid) {
        std::erase_if(env, [](const std::string& e) { return variableName(e) == "LISTEN_PID"; });
        listenPidIndex = env.size();
        env.push_back(std::string(kListenPid) + std::string(24, '\0'));
    }
    std::vector<std::string> args =
        options.argv.empty() ? std::vector<std::string>{options.program} : options.argv;
    CStringArray argv(std::move(args));
    CStringArray envp(std::move(env));

    ChildPlan plan{};
    plan.path = path.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.listenPidEntry = listenPidIndex ? envp.entry(*listenPidIndex) : nullptr;
    plan.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    plan.grouping = options.grouping;
    plan.user = options.user ? &*options.user : nullptr;

    if (options.passFds.size() > 60) return fail(EINVAL);
    Child child;
    fileio::UniqueFd childEnds[3];
    const Stream* streams[3] = {&options.input, &options.output, &options.error};
    fileio::UniqueFd* parentEnds[3] = {&child.input, &child.output, &child.error};
    int highest = STDERR_FILENO;
    for (int i = 0; i < 3; ++i) {
        const Stream& s = *streams[i];
        int source = -1;
        switch (s.kind) {
            case Stream::Kind::Inherit:
                continue;
            case Stream::Kind::Null:
                source = -1;
                break;
            case Stream::Kind::File:
                if (s.fd < 0) return fail(EBADF);
                source = s.fd;
                break;
            case Stream::Kind::Pipe: {
                fileio::UniqueFd readEnd, writeEnd;
                if (!makePipe(readEnd, writeEnd)) return fail(errno);
                if (i == 0) {
                    childEnds[i] = std::move(readEnd);
                    *parentEnds[i] = std::move(writeEnd);
                } else {
                    childEnds[i] = std::move(writeEnd);
                    *parentEnds[i] = std::move(readEnd);
                }
                source = childEnds[i].get();
                break;
            }
        }
        plan.sources[plan.count] = source;
        plan.targets[plan.count] = i;
        plan.readWrite[plan.count] = i == 0 ? O_RDONLY : O_WRONLY;
        highest = std::max(highest, source);
        ++plan.count;
    }
    for (const PassedFd& p : options.passFds) {
        if (p.fd < 0 || p.childFd <= STDERR_FILENO) return fail(EBADF);
        for (size_t i = 0; i < plan.count; ++i) {
            if (plan.targets[i] == p.childFd) return fail(EINVAL);
        }
        plan.sources[plan.count] = p.fd;
        plan.targets[plan.count] = p.childFd;
        plan.readWrite[plan.count] = O_RDWR;
        highest = std::max({highest, p.fd, p.childFd});
        ++plan.count;
    }

    fileio::UniqueFd reportRead, reportWrite, gateRead, gateWrite;
    if (!makePipe(reportRead, reportWrite)) return fail(errno);
    if (options.beforeExec && !makePipe(gateRead, gateWrite)) return fail(errno);
    plan.reportFd = reportWrite.get();
    plan.gateFd = gateRead.get();
    highest = std::max({highest, reportWrite.get(), gateRead.get()});
    plan.highest = highest + 1;

    // No handler of ours may run in the child between fork and exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(forkError);

    for (fileio::UniqueFd& end : childEnds) end.reset();
    reportWrite.reset();
    gateRead.reset();
    child.pid = pid;
    child.pidfd.reset(openPidfd(pid));

    if (options.beforeExec) {
        try {
            options.beforeExec(pid);
        } catch (...) {
            // The child still runs; what the caller failed to do is its own concern.
        }
        char go = 1;
        writeWithoutSigpipe(gateWrite.get(), &go, 1);
        gateWrite.reset();
    }

    // The report pipe closes at the exec, or carries why the child failed. A child that already
    // runs as another user may be stopped by that user: that wait is bounded.
    if (options.user && !reportSettles(reportRead.get(), options.userStartLimit)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(ETIMEDOUT);
    }
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        return fail(childError != 0 ? childError : ECHILD);
    }
    return child;
}

namespace {

int millisecondsUntil(Clock::time_point end) {
    auto left = std::chrono::ceil<milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Whether pid has ended, without reaping it (its pid, and so its group id, stay reserved).
bool hasExited(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 || info.si_pid == pid;
}

std::optional<int> reap(pid_t pid, int options) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return status;
    return std::nullopt;
}

// Reaps pid if it has exited or exits within wait.
std::optional<int> reapWithin(pid_t pid, int pidfd, milliseconds wait) {
    auto end = Clock::now() + wait;
    for (;;) {
        if (std::optional<int> status = reap(pid, WNOHANG)) return status;
        if (Clock::now() >= end) return std::nullopt;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, millisecondsUntil(end));
        } else {
            ::usleep(1000);
        }
    }
}

// Whether pid is settled: reaped now, or no longer a child to wait for (another waiter took it).
bool settled(pid_t pid) {
    pid_t r;
    do {
        r = ::waitpid(pid, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// Reaps children whose caller no longer waits for them. Each child's pidfd, and a timerfd for
// its next deadline, are watched on the process's event thread; the work runs on the serial
// queue "spawn.reaper", whose thread exists only while there is some. A child still running at
// its deadline has its process group sent SIGTERM, and SIGKILL after the grace. A child without a
// pidfd is looked at every 50 ms. Deadlines are the children's real ones: a timerfd, not a
// dispatch timer, so a test's manual time never holds them back.
class Reaper {
  public:
    // Never destroyed: its watches may still fire while static objects are torn down.
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(pid_t pid, fileio::UniqueFd pidfd, std::optional<Clock::time_point> deadline,
               milliseconds grace) {
        auto child = std::make_shared<Entry>();
        child->pid = pid;
        child->pidfd = std::move(pidfd);
        child->deadline = deadline;
        child->grace = grace;
        queue_->dispatch([this, child] { watch(std::move(*child)); });
    }

  private:
    enum class Stage { Running, Terminated, Killed };
    struct Entry {
        pid_t pid = -1;
        fileio::UniqueFd pidfd;
        std::optional<Clock::time_point> deadline;
        milliseconds grace{0};
        Stage stage = Stage::Running;
        // Wakes the check at the next deadline, or every kPollInterval without a pidfd.
        std::optional<fileio::DeadlineFd> timer;
        std::shared_ptr<dispatch::ReadSource> exitWatch;
        std::shared_ptr<dispatch::ReadSource> timerWatch;
        // Only where no timer descriptor could be made.
        std::shared_ptr<dispatch::TimerSource> fallbackTimer;
    };
    static constexpr milliseconds kPollInterval{50};

    Reaper() : queue_(dispatch::WorkQueue::create("spawn.reaper")) {}

    // The rest runs on queue_ only, which is what guards children_ and nextId_.
    void watch(Entry child) {
        if (settled(child.pid)) return;
        const uint64_t id = nextId_++;
        Entry& c = children_.emplace(id, std::move(child)).first->second;
        auto check = [this, id] { this->check(id); };
        if (c.pidfd) {
            c.exitWatch = dispatch::ReadSource::create(c.pidfd.get(), queue_, check);
            c.exitWatch->resume();
        }
        if (c.deadline || !c.pidfd) {
            c.timer.emplace();
            if (c.timer->valid()) {
                c.timerWatch = dispatch::ReadSource::create(c.timer->get(), queue_, check);
                c.timerWatch->resume();
            } else {
                c.timer.reset();
                c.fallbackTimer = dispatch::TimerSource::create(queue_, kPollInterval, kPollInterval, check);
                c.fallbackTimer->resume();
            }
        }
        this->check(id);
    }

    void check(uint64_t id) {
        auto it = children_.find(id);
        if (it == children_.end()) return;
        Entry& c = it->second;
        if (c.timer) c.timer->clear();
        if (settled(c.pid)) {
            finish(it);
            return;
        }
        const auto now = Clock::now();
        if (c.deadline && c.stage != Stage::Killed && now >= *c.deadline) {
            // Unreaped, so the group id cannot have been reused.
            if (c.stage == Stage::Running) {
                ::kill(-c.pid, SIGTERM);
                c.stage = Stage::Terminated;
                c.deadline = now + c.grace;
            } else {
                ::kill(-c.pid, SIGKILL);
                c.stage = Stage::Killed;
            }
        }
        if (c.timer) armTimer(c, now);
    }

    // Sets the timer to the next time the child needs a look, or disarms it.
    static void armTimer(Entry& c, Clock::time_point now) {
        std::optional<Clock::time_point> next;
        if (c.deadline && c.stage != Stage::Killed) next = c.deadline;
        if (!c.pidfd) next = std::min(next.value_or(Clock::time_point::max()), now + kPollInterval);
        c.timer->set(next);
    }

    // The watches end before their descriptors close with the entry.
    void finish(std::map<uint64_t, Entry>::iterator it) {
        Entry child = std::move(it->second);
        children_.erase(it);
        if (child.exitWatch) child.exitWatch->cancel();
        if (child.timerWatch) child.timerWatch->cancel();
        if (child.fallbackTimer) child.fallbackTimer->cancel();
    }

    const std::shared_ptr<dispatch::WorkQueue> queue_;
    std::map<uint64_t, Entry> children_;  // queue_ only
    uint64_t nextId_ = 1;                 // queue_ only
};

void appendCapped(std::string& to, const char* data, size_t size, size_t cap, bool& truncated) {
    if (to.size() + size > cap) {
        truncated = true;
        size = cap > to.size() ? cap - to.size() : 0;
    }
    to.append(data, size);
}

}  // namespace

void reapInBackground(pid_t pid, fileio::UniqueFd pidfd, std::optional<Clock::time_point> deadline,
                      milliseconds killGrace) {
    if (pid <= 0) return;
    if (reap(pid, WNOHANG)) return;
    Reaper::instance().adopt(pid, std::move(pidfd), deadline, killGrace);
}

RunResult run(Options options, const RunLimits& limits) {
    RunResult result;
    if (!limits.input.empty()) options.input = Stream::pipe();
    options.output = Stream::pipe();
    options.error = Stream::pipe();
    auto deadline = Clock::now() + limits.deadline;
    auto child = start(options);
    if (!child) {
        result.spawnError = child.error().code != 0 ? static_cast<int>(child.error().code) : ECHILD;
        return result;
    }
    result.pid = child->pid;
    if (limits.started) {
        try {
            limits.started(child->pid);
        } catch (...) {
            // The child must still be drained and reaped.
        }
    }

    std::string_view pendingInput = limits.input;
    if (child->input.valid()) {
        ::fcntl(child->input.get(), F_SETFL, ::fcntl(child->input.get(), F_GETFL) | O_NONBLOCK);
    }
    enum class Phase { Running, Terminating, Killing, GivingUp } phase = Phase::Running;
    Clock::time_point phaseEnd = deadline;
    std::vector<char> buffer(64 * 1024);
    std::string* sinks[2] = {&result.output, &result.error};
    bool* truncated[2] = {&result.outputTruncated, &result.errorTruncated};
    fileio::UniqueFd* streams[2] = {&child->output, &child->error};
    bool exited = false;

    for (;;) {
        bool streamsOpen = streams[0]->valid() || streams[1]->valid();
        if (!exited && (limits.waitForExit || !streamsOpen)) exited = hasExited(child->pid);
        if (!streamsOpen && (exited || !limits.waitForExit)) break;
        if (Clock::now() >= phaseEnd) {
            result.timedOut = true;
            if (phase == Phase::Running) {
                ::kill(-child->pid, SIGTERM);
                phase = Phase::Terminating;
            } else if (phase == Phase::Terminating) {
                ::kill(-child->pid, SIGKILL);
                phase = Phase::Killing;
            } else {
                // Something outside the group holds the streams open, or the child cannot die.
                break;
            }
            phaseEnd = Clock::now() + limits.killGrace;
            continue;
        }

        pollfd fds[4];
        int slots[4];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (streams[i]->valid()) {
                fds[n] = {streams[i]->get(), POLLIN, 0};
                slots[n++] = i;
            }
        }
        if (child->input.valid()) {
            fds[n] = {child->input.get(), POLLOUT, 0};
            slots[n++] = 2;
        }
        bool watchExit = limits.waitForExit && !exited;
        int timeout = millisecondsUntil(phaseEnd);
        if (watchExit) {
            if (child->pidfd.valid()) {
                fds[n] = {child->pidfd.get(), POLLIN, 0};
                slots[n++] = 3;
            } else {
                timeout = std::min(timeout, 20);
            }
        }
        int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.readFailed = true;
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            int slot = slots[k];
            if (slot < 2) {
                ssize_t got = ::read(fds[k].fd, buffer.data(), buffer.size());
                if (got > 0) {
                    appendCapped(*sinks[slot], buffer.data(), static_cast<size_t>(got), limits.maxStreamBytes,
                                 *truncated[slot]);
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    if (got < 0) result.readFailed = true;
                    streams[slot]->reset();
                }
            } else if (slot == 2) {
                ssize_t put =
                    writeWithoutSigpipe(child->input.get(), pendingInput.data(), pendingInput.size());
                if (put > 0) pendingInput.remove_prefix(static_cast<size_t>(put));
                if (pendingInput.empty() || (put < 0 && errno != EAGAIN)) child->input.reset();
            }
        }
    }
    child->input.reset();
    child->output.reset();
    child->error.reset();

    if (std::optional<int> status = reapWithin(child->pid, child->pidfd.get(), milliseconds(100))) {
        result.waitStatus = status;
    } else {
        std::optional<Clock::time_point> backgroundDeadline = deadline;
        milliseconds grace = limits.killGrace;
        if (phase == Phase::Terminating) {
            backgroundDeadline = phaseEnd;
            grace = milliseconds(0);
        } else if (phase != Phase::Running) {
            backgroundDeadline = Clock::now();
            grace = milliseconds(0);
            ::kill(-child->pid, SIGKILL);
        }
        reapInBackground(child->pid, std::move(child->pidfd), backgroundDeadline, grace);
    }
    return result;
}

}  // namespace ravaviza::spawn
