#include "ZemNotify.h"

#include "LogUpgradeHelper.h"
#include "platform/ipc/MessagePort.h"

namespace ravaviza {

namespace {

// Replies beyond this are refused: the log shows only their start anyway.
constexpr size_t kMaxReplyBytes = 1u << 20;

}  // namespace

ZemNotify& ZemNotify::sharedInstance() {
    static ZemNotify notify;
    return notify;
}

std::string ZemNotify::describeReply(const std::optional<std::vector<uint8_t>>& reply) {
    if (!reply) return "(null)";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string bytes;
    for (size_t i = 0; i < reply->size() && i < kShownBytes; ++i) {
        bytes += kHex[(*reply)[i] >> 4];
        bytes += kHex[(*reply)[i] & 0xf];
    }
    if (reply->size() > kShownBytes) bytes += " ... ";
    return "{length = " + std::to_string(reply->size()) + ", bytes = 0x" + bytes + "}";
}

std::optional<std::vector<uint8_t>> ZemNotify::startPostMessage(const std::vector<uint8_t>& data) {
    ipc::MessageReply reply =
        ipc::sendMessage(kPortName, kMessageId, data, kSendTimeout, kReplyTimeout, kMaxReplyBytes);
    // The remote port could not be made: no port of that name is open.
    if (reply.status == ipc::MessageStatus::NoSuchPort || reply.status == ipc::MessageStatus::IsInvalid) {
        LogUpgradeHelper::sharedInstance().writeLog("[ZemNotify]bRemote create failed", 0);
        return std::nullopt;
    }
    std::optional<std::vector<uint8_t>> answer;
    if (reply.status == ipc::MessageStatus::Success && reply.data && !reply.data->empty())
        answer = reply.data;
    LogUpgradeHelper::sharedInstance().writeLog(
        "[ZemNotify]start send message port ...  " + describeReply(answer), 0);
    return answer;
}

}  // namespace ravaviza
