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
    const bool running = argc > 1 && strcasecmp(argv[1], "-run") == 0;
    if (running) dispatch::blockStopSignals();
    // Code shared with the other programs logs into the service's own files.
    setProcessLog(LogBusHelper::sharedInstance());
    common::installFaultHandler();
    const int status = busMain(argc, argv, ::getuid());
    // The service has stopped its parts and flushed its log; what the shared pools still run may
    // read statics, which exit-time destructors would pull away.
    if (running) dispatch::exitAfterOrderlyStop(status);
    return status;
}
