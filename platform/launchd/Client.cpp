#include "Client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Protocol.h"
#include "platform/archive/Plist.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/Framing.h"
#include "platform/paths/Paths.h"

namespace ravaviza::launchd {

namespace {

constexpr std::chrono::seconds kConnectWait{5};
constexpr std::chrono::seconds kSendWait{5};
constexpr std::chrono::seconds kReplyWait{15};
// An unload answers when the job has ended, which may take the supervisor's whole stop grace.
constexpr std::chrono::seconds kUnloadReplyWait{60};

Reply failure(ReplyStatus status, std::string message) {
    Reply r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// Connects to the socket; a full backlog is retried until the deadline.
core::Result<fileio::UniqueFd> connectSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return core::textError("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ipc::Deadline deadline = ipc::deadlineAfter(kConnectWait);
    for (;;) {
        fileio::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return core::errnoError(errno);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        int e = errno;
        fd.reset();
        if (e != EAGAIN || std::chrono::steady_clock::now() >= deadline)
            return core::errnoError(e, "cannot reach launchd at " + path + ": " + std::strerror(e));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Reply roundTrip(const archive::Dictionary& request, std::chrono::seconds replyWait) {
    std::optional<archive::Data> bytes = archive::serializePlist(request, archive::PlistFormat::Binary);
    if (!bytes) return failure(ReplyStatus::Failed, "cannot encode the request");
    auto connection = connectSocket(socketPath());
    if (!connection) return failure(ReplyStatus::Unreachable, connection.error().failureReason);
    const int fd = connection->get();
    Reply reply;
    // A refused client finds the refusal waiting even when the server closed before the
    // request was written, so a failed write still reads.
    bool sent = ipc::writeFrame(fd, *bytes, ipc::deadlineAfter(kSendWait)) == ipc::FrameStatus::Ok;
    std::vector<uint8_t> answer;
    ipc::FrameStatus s = ipc::readFrame(fd, answer, protocol::kMaxFrameBytes,
                                        ipc::deadlineAfter(sent ? replyWait : kSendWait));
    if (!sent && s != ipc::FrameStatus::Ok) {
        reply = failure(ReplyStatus::Unreachable, "launchd did not take the request");
    } else if (s == ipc::FrameStatus::TimedOut) {
        reply = failure(ReplyStatus::Failed, "launchd did not answer in time");
    } else if (s != ipc::FrameStatus::Ok) {
        reply = failure(ReplyStatus::Failed, "launchd closed the connection without an answer");
    } else if (auto value = archive::parsePlist(answer); !value) {
        reply = failure(ReplyStatus::Failed, "malformed reply from launchd");
    } else {
        reply = protocol::decodeReply(*value);
    }
    return reply;
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

std::string socketPath() {
    return paths::runtimeFolder() + "/launchd.socket";
}

namespace client {

Reply load(const std::string& path, LoadOptions options) {
    return load(path, options, std::string());
}

Reply load(const std::string& path, LoadOptions options, const std::string& userName) {
    archive::Dictionary request{{protocol::kCommand, "load"},
                                {protocol::kPath, absolutePath(path)},
                                {protocol::kWrite, options.write},
                                {protocol::kForce, options.force}};
    if (!userName.empty()) request[protocol::kUserName] = userName;
    return roundTrip(request, kReplyWait);
}

Reply unload(const std::string& path) {
    archive::Dictionary request{{protocol::kCommand, "unload"}, {protocol::kPath, absolutePath(path)}};
    return roundTrip(request, kUnloadReplyWait);
}

Reply list() {
    return roundTrip({{protocol::kCommand, "list"}}, kReplyWait);
}

Reply list(const std::string& label) {
    return roundTrip({{protocol::kCommand, "list"}, {protocol::kLabel, label}}, kReplyWait);
}

}  // namespace client
}  // namespace ravaviza::launchd
