#include <strings.h>
#include <unistd.h>

#include "common/logger/FaultHandler.h"
#include "common/logger/RotatingLogger.h"
#include "platform/dispatch/StopSignals.h"
#include "report/BusMain.h"

namespace ravaviza {

using common::LogBusHelper;
using common::setProcessLog;

}  // namespace ravaviza

int main(int argc, char* argv[]) {
    using namespace ravaviza;
    // -run ends in order on SIGTERM or SIGINT, which its main loop reads: the signals are blocked
    // before any thread starts.
    if (argc > 1 && strcasecmp(argv[1], "-run") == 0) dispatch::blockStopSignals();
    // Code shared with the other programs logs into the service's own files.
    setProcessLog(LogBusHelper::sharedInstance());
    common::installFaultHandler();
    return busMain(argc, argv, ::getuid());
}
