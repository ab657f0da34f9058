#include "InstanceGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "LogUpgradeHelper.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"

namespace ravaviza::instance {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<std::string> executableOf(pid_t pid) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (endsWith(path, deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::vector<std::string> knownExecutables() {
    const std::string tail = "/Contents/MacOS/Marlet";
    return {paths::upgradeAppExecutable(), paths::uiAppResources() + "/Perrow.app" + tail,
            paths::uiAppResources() + "/Perrow_tmp.app" + tail};
}

std::vector<pid_t> olderInstances(const std::string& ownExecutable, const std::vector<std::string>& others) {
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    for (const proclist::RunningProcess& p : proclist::processesOf(ownExecutable))
        if (p.pid != self) found.push_back(p.pid);
    // Another of the product's copies of the app counts only when root runs it.
    for (const std::string& other : others) {
        if (other == ownExecutable) continue;
        for (const proclist::RunningProcess& p : proclist::processesOf(other, uid_t{0}))
            if (p.pid != self) found.push_back(p.pid);
    }
    return found;
}

std::vector<pid_t> exitPreProcess(const std::string& lockFile, std::chrono::milliseconds wait, bool* locked) {
    auto self = executableOf(::getpid());
    return exitPreProcess(self.value_or(std::string()), knownExecutables(), lockFile, wait, locked);
}

std::vector<pid_t> exitPreProcess(const std::string& ownExecutable, const std::vector<std::string>& others,
                                  const std::string& lockFile, std::chrono::milliseconds wait, bool* locked) {
    std::vector<pid_t> killed;
    if (!ownExecutable.empty()) {
        // Each through a pidfd, its program checked again first: a pid that another process took
        // over since the look (any user can run a copy of the app and let it end) is never hit.
        const pid_t me = ::getpid();
        auto notMe = [me](const proclist::RunningProcess& p) { return p.pid != me; };
        killed = proclist::signalProcessesOf(ownExecutable, SIGKILL, std::nullopt, notMe);
        for (const std::string& other : others) {
            if (other == ownExecutable) continue;
            for (pid_t pid : proclist::signalProcessesOf(other, SIGKILL, uid_t{0}, notMe))
                killed.push_back(pid);
        }
        for (pid_t pid : killed)
            LogUpgradeHelper::sharedInstance().writeLog("older upgrade app ended: " + std::to_string(pid), 0);
    }
    if (locked) *locked = false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(lockFile).parent_path(), ec);
    fileio::UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return killed;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            std::string pid = std::to_string(::getpid()) + "\n";
            [[maybe_unused]] bool written =
                ::ftruncate(fd.get(), 0) == 0 && ::pwrite(fd.get(), pid.data(), pid.size(), 0) > 0;
            if (locked) *locked = true;
            (void)fd.release();  // the descriptor stays open: the lock lasts as long as the process
            return killed;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return killed;
}

}  // namespace ravaviza::instance
