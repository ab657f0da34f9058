#include <limits.h>
#include <malloc.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/logger/DaemonLog.h"
#include "common/logger/FaultHandler.h"
#include "daemon/launch/HollinMain.h"
#include "platform/dispatch/StopSignals.h"

namespace ravaviza {

using common::setProcessLog;
using hollin::hollinMain;

namespace {

// libcurl's own dependencies load a TLS library the daemon never calls, and that library starts
// itself in its load-time constructor unless this variable is set: about 0.7 MiB of pages touched
// and heap kept for nothing. The constructor runs before main, so the daemon sets the variable and
// executes itself again once; the marker says the variable is its own, to be removed before any
// child process could inherit it.
constexpr const char* kNoImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
constexpr const char* kReexecMarker = "RAVAVIZA_HOLLIN_REEXEC";

// The path this process runs from. Executed through that path the process keeps its name (the
// kernel names it after the last part of the path executed, so "/proc/self/exe" would name it
// "exe" and ps and pgrep would not find Hollin). Nothing when the file was removed or replaced
// since it started: then there is no second start.
std::optional<std::string> ownPath() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
    const std::string_view path(buf, static_cast<size_t>(n));
    if (path.ends_with(" (deleted)")) return std::nullopt;
    return std::string(path);
}

void startWithoutUnusedTlsInit(char* argv[]) {
    if (std::getenv(kReexecMarker)) {
        unsetenv(kReexecMarker);
        unsetenv(kNoImplicitInit);
        return;
    }
    if (std::getenv(kNoImplicitInit)) return;  // set by whoever started us: keep it, no second start
    const std::optional<std::string> self = ownPath();
    if (!self) return;
    if (setenv(kNoImplicitInit, "1", 1) != 0 || setenv(kReexecMarker, "1", 1) != 0) return;
    execv(self->c_str(), argv);
    // Not executed again: run on as started, with the environment as it was.
    unsetenv(kReexecMarker);
    unsetenv(kNoImplicitInit);
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char* argv[]) {
    using namespace ravaviza;
    // The long-running jobs end in order on SIGTERM or SIGINT, which their main loop reads: the
    // signals are blocked before any thread starts. The one-shot modes keep the default action.
    const bool longRunning = argc > 1 && argv[1] != nullptr &&
                             (strcasecmp(argv[1], "-run") == 0 || strcasecmp(argv[1], "-protect") == 0);
    if (longRunning) dispatch::blockStopSignals();
    startWithoutUnusedTlsInit(argv);
    // One heap is enough for a daemon whose threads mostly sleep: each further heap the allocator
    // would give a thread keeps pages of its own resident (about 0.1 MiB for the second).
    mallopt(M_ARENA_MAX, 1);
    // Code shared with the other programs logs into the daemon's own files: the supervision job's
    // (-protect: watchdog, second server channel, file monitor) into HollinExt, the rest into Hollin.
    const bool supervision = argc > 1 && argv[1] != nullptr && strcasecmp(argv[1], "-protect") == 0;
    if (supervision) common::useSupervisionLog();
    setProcessLog(common::daemonLog());
    // A fatal signal or an uncaught exception leaves its record in the daemon log (hollinMain
    // takes over faults on dispatch queues, to log its own lines first).
    common::installFaultHandler();
    const int status = hollinMain(argc, argv);
    // The job has stopped its parts and flushed its log; what the shared pools still run may read
    // statics, which exit-time destructors would pull away.
    if (longRunning) dispatch::exitAfterOrderlyStop(status);
    return status;
}
