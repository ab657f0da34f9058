#include "DpkgRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"

namespace ravaviza::dpkgrun {

namespace {

bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string firstExecutable(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (executable(c)) return c;
    return {};
}

std::string productRoot() {
    std::string root = paths::root();
    return root.empty() ? "/" : root;
}

}  // namespace

Host detectHost() {
    Host host;
    host.systemdRun = firstExecutable({"/usr/bin/systemd-run", "/bin/systemd-run"});
    host.systemctl = firstExecutable({"/usr/bin/systemctl", "/bin/systemctl"});
    struct stat st {};
    host.systemd = productRoot() == "/" && ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) &&
                   !host.systemdRun.empty();
    return host;
}

std::vector<std::string> dpkgCommand(const std::string& root, const std::vector<std::string>& actions) {
    std::vector<std::string> argv{"dpkg", "--root=" + root};
    if (root != "/") argv.push_back("--force-script-chrootless");
    argv.insert(argv.end(), actions.begin(), actions.end());
    return argv;
}

std::vector<std::string> wrapped(const Host& host, const std::string& unit,
                                 const std::vector<std::string>& command,
                                 const std::vector<std::string>& environment) {
    if (!host.systemd) return command;
    std::vector<std::string> argv{host.systemdRun, "--collect", "--wait", "--pipe", "--quiet",
                                  "--unit=" + unit, "-p", "Description=RavAviza package install",
                                  // A stop (a shutdown) gives dpkg time to end its step.
                                  "-p", "TimeoutStopSec=600"};
    for (const std::string& e : environment) argv.push_back("--setenv=" + e);
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string unitName(const std::string& what) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return "ravaviza-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(now);
}

Outcome runKept(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                std::chrono::milliseconds deadline) {
    Outcome out;
    const fileio::UniqueFd kept(::memfd_create("dpkg-output", MFD_CLOEXEC));
    if (!kept || argv.empty()) return out;
    spawn::Options options;
    options.program = argv.front();
    options.argv = argv;
    if (!environment.empty()) {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), environment.begin(), environment.end());
        options.environment = std::move(env);
    }
    options.output = spawn::Stream::file(kept.get());
    options.error = spawn::Stream::file(kept.get());
    auto child = spawn::start(options);
    if (!child) return out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    int signalled = 0;
    for (;;) {
        pid_t r = ::waitpid(child->pid, &status, WNOHANG);
        if (r == child->pid) break;
        if (r < 0 && errno != EINTR) return out;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            out.timedOut = true;
            // TERM first, KILL after a grace of ten seconds.
            if (signalled == 0 || now >= end + std::chrono::seconds(10)) {
                signalled = signalled == 0 ? SIGTERM : SIGKILL;
                ::kill(-child->pid, signalled);
            }
        }
        if (child->pidfd) {
            pollfd p{child->pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, 200);
        } else {
            ::usleep(50'000);
        }
    }
    out.status = spawn::exitStatusFromWait(status);
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(kept.get(), buffer, sizeof buffer, at)) > 0 && out.output.size() < (1u << 20)) {
        out.output.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

bool busy(const std::string& root) {
    const std::string admin = (root == "/" ? std::string() : root) + "/var/lib/dpkg/";
    for (const char* name : {"lock-frontend", "lock"}) {
        fileio::UniqueFd fd(::open((admin + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
    }
    return false;
}

bool restartSupervisor(const Host& host) {
    if (!host.systemd || host.systemctl.empty()) return false;
    Outcome r =
        runKept({host.systemctl, "try-restart", "--no-block", kSupervisorUnit}, {}, std::chrono::seconds(30));
    return r.status == 0;
}

std::string installingLockFile() {
    return paths::runtimeFolder() + "/com.velmora.Perrow.installing.lock";
}

fileio::UniqueFd holdLock(const std::string& path, std::chrono::milliseconds wait,
                          const std::function<void()>& onWait) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fileio::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fd;
    const auto end = std::chrono::steady_clock::now() + wait;
    bool told = false;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= end) return {};
        if (!told && onWait) onWait();
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fd;
}

}  // namespace ravaviza::dpkgrun
