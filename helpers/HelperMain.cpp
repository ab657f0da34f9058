#include "HelperMain.h"

#include "SystemLog.h"

namespace ravaviza::helperscaffold {

int runHelperMain(Helper& helper) {
    systemLog(helper.identity().startMessage);
    return helper.startToRun() ? 0 : 1;
}

}  // namespace ravaviza::helperscaffold
