// The objects the -run job vends under its three connection names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/NamedConnection.h"

namespace ravaviza {

namespace hollin {
class CommonTimerManager;
}

namespace endpoints {

// Connection name and root object: ZemHeartbeatProtect, ZemUpgradeConnection and
// RavAvizaClientConnection, all calling into the given scheduler.
std::vector<std::pair<std::string, ipc::VendedObject>> daemonVendedObjects(
    hollin::CommonTimerManager& scheduler);

}  // namespace endpoints

}  // namespace ravaviza
