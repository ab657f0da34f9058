#include "HollinMain.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "HollinJobs.h"
#include "RunLock.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/FaultHandler.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "daemon/install/ZemV5Install.h"
#include "daemon/localservice/ZemNimbrelInterface.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza {

using common::LogCoreHelper;

namespace hollin {

std::string gHollinModeArgument;

namespace {

enum ExitStatus : int {
    kExitOk = 0,
    kExitOneShot = 1,
    kExitNotRoot = 255,
    kExitException = 253,
};

constexpr common::LogWriter log{common::daemonLog};

// Lines are written on the logger's queue: wait for them before the process ends.
int finish(int status) {
    common::daemonLog().flush();
    return status;
}

// Taken before main runs, so every temporary file this process makes is newer.
const timespec gProcessStart = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

// A second -run in the same root would serve nothing (the first holds the connection names) and
// would heartbeat into the same state files: only the lock holder goes on. Only the holder
// clears leftovers, as another job's temporary files are still in use.
bool mayRunJob() {
    switch (claimRunLock()) {
        case RunLockClaim::HeldElsewhere:
            log("-------------------- Hollin run: another Hollin -run holds " + runLockPath() +
                ", exiting --------------------");
            return false;
        case RunLockClaim::Unavailable:
            log("-------------------- Hollin run: cannot lock " + runLockPath() + " --------------------");
            return true;
        case RunLockClaim::Held:
            break;
    }
    if (size_t removed = removeLeftoverTemporaries(gProcessStart))
        log("-------------------- Hollin run: removed " + std::to_string(removed) +
            " leftover temporary files --------------------");
    return true;
}

// An exception that escaped work on a queue or the main loop leaves the daemon in an unknown
// state: log it and end, so that the supervisor starts the job afresh.
void onDispatchFault(const std::string& label, const std::string& what) {
    std::string detail = "queue \"" + label + "\": " + what;
    // A fault on the logger's own queue: a line queued there would not be written before the exit.
    if (label != LogCoreHelper::defaultConfig().queueLabel) {
        log("-------------------- Hollin process has exception  --------------------------");
        log(detail);
        finish(kExitException);
    }
    common::writeFaultRecord("uncaught exception on " + detail);
    ::_exit(kExitException);
}

void stopVpnAgent() {
    ZemNimbrelInterface::sharedInstance().existNimbrel();
}

}  // namespace

HollinModes HollinModes::standard() {
    HollinModes m;
    m.install = [] {
        ZemV5Install::Hooks hooks;
        hooks.existNimbrel = stopVpnAgent;
        ZemV5Install::runInstallWork(hooks);
    };
    m.launch = [] { ZemV5Install::launchZem(); };
    m.protect = runProtectUntilStopSignal;
    m.run = runJobUntilStopSignal;
    return m;
}

int hollinMain(int argc, const char* const argv[], const HollinModes& modes) {
    dispatch::setFaultHandler(onDispatchFault);
    log("-------------------- Hollin process main start  --------------------------");
    if (argc < 2 || argv[1] == nullptr) return finish(kExitOk);

    std::string mode = argv[1];
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (mode == "-version") return finish(kExitOneShot);

    if (::getuid() != 0) {
        log("-------------------- Hollin process is not root user  --------------------------");
        return finish(kExitNotRoot);
    }
    gHollinModeArgument = argv[1];

    try {
        if (mode == "-install") {
            log("-------------------- Hollin install --------------------");
            if (modes.install) modes.install();
            return finish(kExitOneShot);
        }
        if (mode == "-launch") {
            log("-------------------- Hollin launchZem --------------------");
            if (modes.launch) modes.launch();
            return finish(kExitOneShot);
        }
        if (mode == "-protect") {
            log("-------------------- Hollin protect --------------------");
            if (modes.protect) modes.protect();
            return finish(kExitOk);
        }
        if (mode == "-run") {
            log("-------------------- Hollin run --------------------");
            if (!mayRunJob()) return finish(kExitOneShot);
            if (modes.run) modes.run();
            return finish(kExitOk);
        }
    } catch (const std::exception& e) {
        log("-------------------- Hollin process has exception  --------------------------");
        finish(kExitException);
        common::writeFaultRecord(std::string("uncaught exception: ") + e.what());
        return kExitException;
    }
    return finish(kExitOk);
}

}  // namespace hollin

}  // namespace ravaviza
