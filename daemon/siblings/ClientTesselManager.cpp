#include "ClientTesselManager.h"

#include "common/server/ZemServerConfig.h"
#include "platform/core/NoDestructor.h"

namespace ravaviza {

using common::ZemServerConfig;

namespace hollin {

std::shared_ptr<ClientTesselManager> ClientTesselManager::create(ServerUrl serverUrl) {
    return std::shared_ptr<ClientTesselManager>(new ClientTesselManager(std::move(serverUrl)));
}

const std::shared_ptr<ClientTesselManager>& ClientTesselManager::sharedInstance() {
    static core::NoDestructor<std::shared_ptr<ClientTesselManager>> instance(create());
    return *instance;
}

void ClientTesselManager::sendMessageWithName(const std::string& name, const std::vector<uint8_t>& message,
                                              int32_t msgid, const SendCompletion& completion) {
    uint64_t code = 0;
    auto reply = sharedInstance()->cClient().sendMessageWithName(name, message, msgid, &code);
    if (completion) completion(code, std::move(reply));
}

ClientTesselManager::~ClientTesselManager() {
    if (!name_.empty()) cServer_.stopListen(name_);
}

bool ClientTesselManager::config(const std::string& name) {
    cClient_.setSendTimeout(std::chrono::seconds(60));
    cClient_.setReceiveTimeout(std::chrono::seconds(60));
    cServer_.initWithDelegate(weak_from_this(), nullptr);
    name_ = name;
    return cServer_.startListen(name);
}

std::string ClientTesselManager::lastGoodServerUrl() {
    return ZemServerConfig::sharedInstance().lastGoodServerUrl();
}

std::optional<std::vector<uint8_t>> ClientTesselManager::handleIPCReceiveData(const std::vector<uint8_t>&,
                                                                              int32_t msgid) {
    if (msgid != kServerUrlMessage) return std::nullopt;
    const std::string url = serverUrl_ ? serverUrl_() : lastGoodServerUrl();
    return std::vector<uint8_t>(url.begin(), url.end());
}

}  // namespace hollin

}  // namespace ravaviza
