// Sends a blob to the message port "zem-upgrade-socket" (message id 0) and logs the answer. No
// process of the product listens on that port, and nothing in the app sends through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ravaviza {

class ZemNotify {
  public:
    static constexpr const char* kPortName = "zem-upgrade-socket";
    static constexpr int32_t kMessageId = 0;
    static constexpr std::chrono::seconds kSendTimeout{0};
    static constexpr std::chrono::seconds kReplyTimeout{100};

    static ZemNotify& sharedInstance();

    // The reply the port sent, or nothing (no port, no reply, or an empty reply).
    std::optional<std::vector<uint8_t>> startPostMessage(const std::vector<uint8_t>& data);

    // A reply as the log shows it: "(null)", or "{length = N, bytes = 0x...}" with at most the
    // first kShownBytes bytes.
    static std::string describeReply(const std::optional<std::vector<uint8_t>>& reply);
    static constexpr size_t kShownBytes = 32;
};

}  // namespace ravaviza
