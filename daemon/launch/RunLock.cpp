#include "RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/core/FileIO.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/Endpoint.h"
#include "platform/paths/Paths.h"

namespace ravaviza::hollin {

namespace {

core::Mutex gLockMutex;
fileio::UniqueFd gLockFd GUARDED_BY(gLockMutex);
std::string gLockPath
    GUARDED_BY(gLockMutex);  // the path gLockFd locks; a test may point the process at a new root

}  // namespace

std::string runLockPath() {
    return paths::runtimeFolder() + "/Hollin.run.lock";
}

RunLockClaim claimRunLock() {
    core::MutexLock lock(gLockMutex);
    const std::string path = runLockPath();
    if (gLockFd && gLockPath == path) return RunLockClaim::Held;
    if (!ipc::ensureRuntimeFolder()) return RunLockClaim::Unavailable;
    fileio::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return RunLockClaim::Unavailable;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::fchmod(fd.get(), 0600) != 0) {
        return RunLockClaim::Unavailable;
    }
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return errno == EWOULDBLOCK ? RunLockClaim::HeldElsewhere : RunLockClaim::Unavailable;
    // The lock is held for the rest of the process; the previous one (under another root) goes.
    gLockFd = std::move(fd);
    gLockPath = path;
    return RunLockClaim::Held;
}

size_t removeLeftoverTemporaries(const timespec& processStart) {
    // Other root processes (the -protect job, the report service, the upgrade app, the package's
    // scripts) write state files in the same folders and may have begun just before this start:
    // a temporary written in the last minute before it may still be on its way to its rename.
    timespec cutoff = processStart;
    cutoff.tv_sec -= kWriteInProgressGrace.count();
    size_t removed = 0;
    for (const std::string& folder : {paths::productRoot(), paths::machineSupportFolder()})
        removed += fileio::removeStaleTemporaries(folder, cutoff);
    return removed;
}

}  // namespace ravaviza::hollin
