#include "ProcStat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/core/UniqueFd.h"
#include "platform/process/ProcessList.h"

namespace ravaviza::proclist {

std::optional<ProcStat> readProcStat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    fd.reset();
    if (n <= 0) return std::nullopt;
    std::string text(buf, static_cast<size_t>(n));
    // "pid (command) state ppid pgrp session ...": the command may hold spaces and parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    ProcStat st;
    st.pid = pid;
    rest >> st.state >> st.parent >> st.group >> st.session;
    // Fields 7 to 21, then the start time (field 22).
    std::string skip;
    for (int i = 7; i <= 21; ++i) rest >> skip;
    rest >> st.startTime;
    if (!rest) return std::nullopt;
    return st;
}

namespace {

// Each process of /proc that pick keeps.
std::vector<ProcStat> scanProc(const std::function<bool(const ProcStat&)>& pick) {
    std::vector<ProcStat> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::optional<ProcStat> st = readProcStat(static_cast<pid_t>(pid));
        if (st && pick(*st)) out.push_back(*st);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::vector<pid_t> membersOfGroupOrSession(pid_t id) {
    std::vector<pid_t> out;
    if (id <= 0) return out;
    for (const ProcStat& st :
         scanProc([id](const ProcStat& s) { return s.state != 'Z' && (s.group == id || s.session == id); })) {
        out.push_back(st.pid);
    }
    return out;
}

std::vector<ProcStat> descendantsOf(pid_t ancestor) {
    std::vector<ProcStat> out;
    if (ancestor <= 0) return out;
    std::multimap<pid_t, ProcStat> byParent;
    for (const ProcStat& st : scanProc([](const ProcStat&) { return true; })) byParent.emplace(st.parent, st);
    std::vector<pid_t> pending{ancestor};
    // The walk is no snapshot: with pids reused during it the parent links could loop.
    std::set<pid_t> seen{ancestor};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto [first, last] = byParent.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            if (!seen.insert(it->second.pid).second) continue;
            pending.push_back(it->second.pid);
            if (it->second.state != 'Z') out.push_back(it->second);
        }
    }
    return out;
}

bool signalIfSame(const ProcStat& st, int sig) {
    const fileio::UniqueFd fd = openPidfd(st.pid);
    if (!fd) return false;
    std::optional<ProcStat> now = readProcStat(st.pid);
    if (!now || now->startTime != st.startTime) return false;
    return ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) == 0;
}

}  // namespace ravaviza::proclist
