// The calling process's threads as the kernel lists them: how many, and by name.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

namespace ravaviza::testsupport {

// The names of the process's threads (their comm, at most 15 bytes), one entry per thread.
inline std::multiset<std::string> processThreadNames() {
    std::multiset<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    ::closedir(dir);
    return names;
}

inline int processThreadCount() {
    return static_cast<int>(processThreadNames().size());
}

// How many times the process's thread of that name has gone to sleep (its voluntary context
// switches), or -1 when no thread has that name.
inline long threadVoluntarySwitches(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    long switches = -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) continue;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
        }
        break;
    }
    ::closedir(dir);
    return switches;
}

}  // namespace ravaviza::testsupport
