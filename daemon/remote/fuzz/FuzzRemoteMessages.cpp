// Feeds an arbitrary byte stream from the remote-session server through the channel's framing
// and hands every whole message to the channel's handler, as the socket's events do. Only a
// message naming this machine's DeviceID may switch the screen-sharing unit, and the commands
// run are only the fixed ones for the configured unit. Reports go to a closed loopback port.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/remote/QvRemoteSessionManager.h"
#include "daemon/remote/RemoteMessageAssembler.h"

namespace ravaviza {

using hollin::CommandOutcome;
using hollin::QvRemoteSessionManager;
using hollin::RemoteMessageAssembler;
using hollin::RemoteSessionConfig;
using hollin::ScreenSharingService;

namespace {

constexpr const char* kDeviceID = "UUID-OURS";
constexpr const char* kUnit = "vnc.service";

int commands = 0;

std::shared_ptr<QvRemoteSessionManager> manager() {
    static const auto instance = [] {
        RemoteSessionConfig config;
        config.host = "127.0.0.1";
        config.port = 1;
        config.reportPort = 1;
        config.deviceName = "desk-7";
        config.deviceID = kDeviceID;
        config.log = [](const std::string&) {};
        auto runner = [](const std::string& path, const std::vector<std::string>& argv,
                         std::chrono::milliseconds) {
            ++commands;
            if (path != ScreenSharingService::kSystemctl || argv.size() < 2 || argv.back() != kUnit)
                __builtin_trap();
            return CommandOutcome{true, "", ""};
        };
        config.screenSharing = std::make_shared<ScreenSharingService>(kUnit, runner, config.log);
        return QvRemoteSessionManager::create(config);
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(size ? data : nullptr), size);
    RemoteMessageAssembler assembler;
    std::vector<std::string> messages;
    assembler.append(bytes, messages);
    for (const std::string& message : messages) {
        commands = 0;
        manager()->handleMessage(message);
        // Switching needs the request's Activate and this machine's own DeviceID.
        if (commands > 0 && (message.find(kDeviceID) == std::string::npos ||
                             message.find("Url:/remote/ActiveServiceForMachine") == std::string::npos))
            __builtin_trap();
    }
    return 0;
}

}  // namespace ravaviza
