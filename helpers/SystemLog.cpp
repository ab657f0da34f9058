#include "SystemLog.h"

#include <cstdio>
#include <mutex>

#include "platform/core/Mutex.h"

namespace ravaviza::helperscaffold {

namespace {

core::Mutex& writerMutex() {
    static core::Mutex m;
    return m;
}

std::function<void(const std::string&)>& writer() {
    static std::function<void(const std::string&)> w;
    return w;
}

}  // namespace

void systemLog(const std::string& line) {
    core::MutexLock lock(writerMutex());
    if (writer()) {
        writer()(line);
        return;
    }
    std::fprintf(stderr, "%s %s\n", program_invocation_short_name, line.c_str());
    std::fflush(stderr);
}

void setSystemLogWriter(std::function<void(const std::string&)> w) {
    core::MutexLock lock(writerMutex());
    writer() = std::move(w);
}

}  // namespace ravaviza::helperscaffold
