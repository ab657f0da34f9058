// Acts on the new commands of one heartbeat reply: each command type starts its request through
// a notification the scheduler answers, or hands the debug-log upload to the report service.
// One is made per reply; it holds only how to reach the scheduler and the report service.
#pragma once

#include <functional>
#include <string>

#include "common/command/ZemCMDManager.h"

namespace ravaviza::hollin {

class ZemCMDMedier {
  public:
    // post: posts a notification with no object on the main queue; debugReport: asks the report
    // service to upload the debug logs.
    ZemCMDMedier(std::function<void(const std::string& name)> post, std::function<void()> debugReport);

    // Acts on one new command as its type says: 1 upgrade, 3 debug log, 4 configuration, 5 and 8
    // policy; 2, 6 and 7 start nothing. The command store takes its sequence (claimCmds) before
    // and writes it after the reply's commands are acted on.
    void handleCmdResponse(const common::ZemCMDModel& model);
    void distributeDebugReport();

  private:
    std::function<void(const std::string&)> post_;
    std::function<void()> debugReport_;
};

}  // namespace ravaviza::hollin
