// The client of the VPN component's local agent. The VPN component lies outside this system and
// provides `init` (this build links the stand-in of outside/vpnagent).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/archive/Value.h"
#include "platform/core/Error.h"

namespace ravaviza {

class FenwickClient {
  public:
    // code 0: access granted; any other code: refused.
    using AccessCompletion = std::function<void(int code, std::optional<core::ErrorValue> error)>;
    // reply: a dictionary whose "code" is 0 when the agent stopped.
    using StopCompletion =
        std::function<void(int status, archive::Value reply, std::optional<core::ErrorValue> error)>;

    virtual ~FenwickClient() = default;

    // A fresh client, made by the VPN component's library.
    static std::shared_ptr<FenwickClient> init();

    // Each completion is called once, on a thread of the client's choosing.
    virtual void startRequestAccess(AccessCompletion completion) = 0;
    virtual void stopVantleAgent(StopCompletion completion) = 0;
};

}  // namespace ravaviza
