// Stand-in for the VPN component's agent client: it answers every access request with a refusal,
// so the stop of the agent never goes further, and it always calls its completions.
#pragma once

#include "common/vpnagent/FenwickClient.h"

namespace ravaviza {

// The stand-in: access refused with kRefusedCode; a stop, should one be asked for anyway,
// reports that nothing was stopped.
class FenwickStandIn final : public FenwickClient {
  public:
    static constexpr int kRefusedCode = 1;
    // How many access requests this process made, so a test sees that a job asked.
    static int accessRequests();
    void startRequestAccess(AccessCompletion completion) override;
    void stopVantleAgent(StopCompletion completion) override;
};

}  // namespace ravaviza
