// The -protect job's call to the -run job's scheduler over the heartbeat-protect connection.
#pragma once

#include <chrono>

namespace ravaviza::hollin {

class ZemProtectIPCManager {
  public:
    // Asks the -run job to check that its scheduler ticks (it restarts a stalled one). False when
    // nobody vends the connection or the call got no answer in time; never starts anything.
    static bool checkHeartbeatRunning(std::chrono::duration<double> timeout = std::chrono::seconds(10));
};

}  // namespace ravaviza::hollin
