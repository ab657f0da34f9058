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

}  // namespace ravaviza::testsupport
