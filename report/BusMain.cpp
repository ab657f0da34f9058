#include "BusMain.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "common/logger/LogSink.h"
#include "platform/dispatch/StopSignals.h"
#include "report/CommonTimerHelp.h"
#include "report/DataReportManager.h"
#include "report/ReportConnectionManager.h"
#include "report/ReportTimerHooks.h"
#include "report/ZemUIFileListener.h"

namespace ravaviza {

using common::processLog;

namespace {

// The service's parts, built in order and stopped in reverse: the configuration watcher, the
// timer (a tick under way finishes), then the connections and the message port.
class BusService {
  public:
    void start() {
        DataReportManager::sharedInstance();  // clears what a writer killed mid-save left in the cache
        connections_.registerConnection();
        timer_.startTimer();
        ZemUIFileListener::sharedInstance().startUIResourcesFileListen();
    }
    ~BusService() { ZemUIFileListener::sharedInstance().stopUIResourcesFileListen(); }

  private:
    ReportConnectionManager connections_;
    CommonTimerHelp timer_{bus::reportTimerHooks()};
};

}  // namespace

int busMain(int argc, char* argv[], uid_t realUid) {
    processLog().writeLog("-------------------------- Bus process main start --------------------------");
    if (argc < 2) return 0;
    if (realUid != 0) return -1;
    std::string mode = argv[1];
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode != "-run") return 0;

    {
        BusService service;
        service.start();
        dispatch::runMainLoopUntilStopSignal();
    }
    processLog().writeLastLine("-------------------------- Bus process stopped --------------------------");
    return 0;
}

}  // namespace ravaviza
