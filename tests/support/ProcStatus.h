// A figure of the calling process from /proc/self/status, in KiB ("VmHWM", "RssAnon"...).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace ravaviza::testsupport {

// The value of `key` in /proc/self/status, or -1 when the line is not there.
inline long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

}  // namespace ravaviza::testsupport
