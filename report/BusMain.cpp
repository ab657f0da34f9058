#include "BusMain.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "common/logger/LogSink.h"
#include "platform/dispatch/MainLoop.h"
#include "report/CommonTimerHelp.h"
#include "report/ReportConnectionManager.h"
#include "report/ReportTimerHooks.h"
#include "report/ZemUIFileListener.h"

namespace ravaviza {

using common::processLog;

int busMain(int argc, char* argv[], uid_t realUid) {
    processLog().writeLog("-------------------------- Bus process main start --------------------------");
    if (argc < 2) return 0;
    if (realUid != 0) return -1;
    std::string mode = argv[1];
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode != "-run") return 0;

    // Kept for the life of the process.
    static ReportConnectionManager connections;
    connections.registerConnection();
    CommonTimerHelp::Hooks hooks = bus::reportTimerHooks();
    static CommonTimerHelp timer(std::move(hooks));
    timer.startTimer();
    ZemUIFileListener::sharedInstance().startUIResourcesFileListen();
    dispatch::MainLoop::shared().run();
    return 0;
}

}  // namespace ravaviza
