// The daemon's messaging-library port "HollinIPCListenKey": message 20001 answers the last good
// server as "http://host:port"; other messages get no answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/ConnectionNames.h"
#include "messaging/IPCReceiveProtocol.h"
#include "messaging/TesselClient.h"
#include "messaging/TesselServer.h"

namespace ravaviza::hollin {

class ClientTesselManager : public tessel::IPCReceiveProtocol,
                            public std::enable_shared_from_this<ClientTesselManager> {
  public:
    static constexpr const char* kListenKey = contract::kDaemonMessagePort;
    static constexpr int32_t kServerUrlMessage = contract::kServerUrlMessage;

    // The answer to 20001; null: the server configuration's last good server.
    using ServerUrl = std::function<std::string()>;

    static std::shared_ptr<ClientTesselManager> create(ServerUrl serverUrl = {});
    // The process's own manager, made on first use and never destroyed (its port's thread may
    // answer until the process ends).
    static const std::shared_ptr<ClientTesselManager>& sharedInstance();
    ~ClientTesselManager() override;

    // Client time-outs of 60 s, and the port starts listening under name. False when the name is held.
    bool config(const std::string& name = kListenKey);

    std::optional<std::vector<uint8_t>> handleIPCReceiveData(const std::vector<uint8_t>& data,
                                                             int32_t msgid) override;

    static std::string lastGoodServerUrl();

    // Sends message under msgid to the port called name through the shared manager's client
    // (its 60 s time-outs once configured) and calls completion with the result code
    // (tessel::TesselResultCode) and the reply, nothing when the server sent no data.
    using SendCompletion = std::function<void(uint64_t code, std::optional<std::vector<uint8_t>> reply)>;
    static void sendMessageWithName(const std::string& name, const std::vector<uint8_t>& message,
                                    int32_t msgid, const SendCompletion& completion);

    tessel::TesselClient& cClient() { return cClient_; }

  private:
    explicit ClientTesselManager(ServerUrl serverUrl) : serverUrl_(std::move(serverUrl)) {}

    ServerUrl serverUrl_;
    std::string name_;
    tessel::TesselClient cClient_;
    tessel::TesselServer cServer_;
};

}  // namespace ravaviza::hollin
