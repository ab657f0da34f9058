#include "ZemModel.h"

#include "common/device/NetworkCardInfoManager.h"
#include "platform/sysinfo/Resolver.h"

namespace ravaviza {

using common::NetworkCardInfoManager;

namespace hollin {

ZemModel& ZemModel::currentStatus() {
    static ZemModel* model = new ZemModel();
    return *model;
}

std::vector<std::string> ZemModel::ipArray() const {
    std::vector<std::string> ips;
    for (const auto& card : NetworkCardInfoManager::sharedInstance().currentNetworkCards())
        ips.push_back(card.ip);
    return ips;
}

std::vector<Adapter> ZemModel::adaptArray() const {
    std::vector<Adapter> adapters;
    for (const auto& card : NetworkCardInfoManager::sharedInstance().currentNetworkCards()) {
        Adapter adapter;
        adapter.set_adaptername(card.interfaceName);
        if (card.router) adapter.set_defaultgateway(*card.router);
        adapter.set_clientip(card.ip);
        adapter.set_subnetmask(card.subMask);
        if (card.wifiSSID) adapter.set_wifissid(*card.wifiSSID);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::vector<std::string> ZemModel::dnsArray() const {
    return sysinfo::nameServers().value_or(std::vector<std::string>{});
}

}  // namespace hollin

}  // namespace ravaviza
