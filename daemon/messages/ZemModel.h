// The daemon's runtime status: the fields the heartbeats report, the network location the server
// last gave, and the interface and name-server lists of the network-location request.
// One process-wide instance; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Guarded.h"
#include "proto/zem_v5.pb.h"

namespace ravaviza::hollin {

class ZemModel {
  public:
    static ZemModel& currentStatus();
    ZemModel() = default;

    bool isDebug() const { return isDebug_.get(); }
    void setIsDebug(bool value) { isDebug_.set(value); }
    int32_t zemStatus() const { return zemStatus_.get(); }
    void setZemStatus(int32_t value) { zemStatus_.set(value); }
    int32_t zemCoreStatus() const { return zemCoreStatus_.get(); }
    void setZemCoreStatus(int32_t value) { zemCoreStatus_.set(value); }
    int64_t lastUpdateTime() const { return lastUpdateTime_.get(); }
    void setLastUpdateTime(int64_t value) { lastUpdateTime_.set(value); }
    int32_t networkLocation() const { return networkLocation_.get(); }
    void setNetworkLocation(int32_t value) { networkLocation_.set(value); }
    std::string domainName() const { return domainName_.get(); }
    void setDomainName(std::string value) { domainName_.set(std::move(value)); }
    int32_t networkType() const { return networkType_.get(); }
    void setNetworkType(int32_t value) { networkType_.set(value); }

    // Computed on every read from the current network cards and the resolver.
    std::vector<std::string> ipArray() const;
    std::vector<Adapter> adaptArray() const;
    std::vector<std::string> dnsArray() const;

  private:
    core::Guarded<bool> isDebug_{false};
    core::Guarded<int32_t> zemStatus_{0};
    core::Guarded<int32_t> zemCoreStatus_{0};
    core::Guarded<int64_t> lastUpdateTime_{0};
    core::Guarded<int32_t> networkLocation_{0};
    core::Guarded<std::string> domainName_;
    core::Guarded<int32_t> networkType_{0};
};

}  // namespace ravaviza::hollin
