#include "ZemCMDMedier.h"

#include "daemon/messages/ZemNotificationNames.h"

namespace ravaviza::hollin {

ZemCMDMedier::ZemCMDMedier(std::function<void(const std::string&)> post, std::function<void()> debugReport)
    : post_(std::move(post)), debugReport_(std::move(debugReport)) {}

void ZemCMDMedier::handleCmdResponse(const common::ZemCMDModel& model) {
    switch (model.cmd_type) {
        case 1:
            post_(notification::kStartGetUpgradeFromHeart);
            break;
        case 3:
            distributeDebugReport();
            break;
        case 4:
            post_(notification::kStartGetConfigFromHeart);
            break;
        case 5:
        case 8:
            post_(notification::kStartGetPolicyFromHeart);
            break;
        default:
            break;
    }
}

void ZemCMDMedier::distributeDebugReport() {
    if (debugReport_) debugReport_();
}

}  // namespace ravaviza::hollin
