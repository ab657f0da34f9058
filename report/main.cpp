#include <unistd.h>

#include "common/logger/FaultHandler.h"
#include "common/logger/RotatingLogger.h"
#include "report/BusMain.h"

namespace ravaviza {

using common::LogBusHelper;
using common::setProcessLog;

}  // namespace ravaviza

int main(int argc, char* argv[]) {
    using namespace ravaviza;
    // Code shared with the other programs logs into the service's own files.
    setProcessLog(LogBusHelper::sharedInstance());
    common::installFaultHandler();
    return busMain(argc, argv, ::getuid());
}
