// Marlet, the upgrade app's executable: root check, older instances removed, the connection
// vended for the daemon, then the main loop waits for orders (or starts the window flow at once
// when the second argument is "-1").
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "AppDelegate.h"
#include "InstanceGuard.h"
#include "LogUpgradeHelper.h"
#include "SessionWindow.h"
#include "ZemIPCConnection.h"
#include "common/device/InstalledPackage.h"
#include "common/logger/FaultHandler.h"
#include "common/logger/LogSink.h"
#include "common/logger/RotatingLogger.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/paths/Paths.h"
#include "upgrade/dpkg/InterruptedInstall.h"
#include "upgrade/engine/ZemUpgradeHelper.h"

namespace ravaviza {

using common::LogUpgradeErrorHelper;
using common::setProcessLog;

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (::getuid() != 0) return -1;
    setProcessLog(LogUpgradeErrorHelper::sharedInstance());
    common::installFaultHandler();

    auto& log = LogUpgradeHelper::sharedInstance();
    ZemUpgradeHelper& engine = ZemUpgradeHelper::sharedInstance();
    // An older instance that is installing (this one may have been started by the version it
    // installs) finishes its result check and clean-up before it is ended.
    fileio::UniqueFd installing = dpkgrun::holdLock(
        engine.environment().installingLockFile,
        engine.environment().installerDeadline + std::chrono::minutes(5),
        [&] { log.writeLog("older upgrade app is installing: waiting for its result check", 0); });
    if (!installing) log.writeLog("installing lock not taken", 0);

    bool locked = false;
    instance::exitPreProcess(paths::runtimeFolder() + "/com.velmora.Perrow.lock", std::chrono::seconds(5),
                             &locked);
    if (!locked) log.writeLog("upgrade app lock not taken", 0);

    // What an earlier install left: an install dpkg did not finish, packages already installed,
    // an ended installer's private copy.
    if (installing) {
        engine.finishInterruptedInstall();
        if (auto status =
                common::packageStatus(engine.environment().packageName, engine.environment().dpkgQueryPath);
            status && status->state == "installed") {
            dpkgrun::removeInstalledPackages(engine.environment().rootDirectory, status->version,
                                             [&](const std::string& line) { log.writeLog(line, 0); });
        }
        dpkgrun::removePrivateCopies(engine.environment().rootDirectory,
                                     [&](const std::string& line) { log.writeLog(line, 0); });
        installing.reset();
    }

    std::optional<std::string> secondArgument;
    if (argc >= 3) secondArgument = argv[2];

    ConnectionManager::sharedInstance().registerUpgradeConnection();

    // The window program lies beside this executable in the bundle.
    std::string self = instance::executableOf(::getpid()).value_or(argv[0]);
    SessionWindow::Options windowOptions;
    windowOptions.program = (std::filesystem::path(self).parent_path() / "PerrowWindow").string();
    windowOptions.consoleUser = [] { return SessionWindow::defaultConsoleUser(); };
    SessionWindow window(windowOptions);

    AppDelegate::Options options;
    options.window = &window;
    AppDelegate delegate(std::move(options));
    dispatch::WorkQueue::main()->dispatch(
        [&delegate, secondArgument] { delegate.applicationDidFinishLaunching(secondArgument); });
    dispatch::MainLoop::shared().run();
    return 0;
}
