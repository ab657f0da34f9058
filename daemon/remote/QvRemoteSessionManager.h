// The remote session channel: one long-lived TCP connection to the remote-session server that
// carries keep-alive and query messages in an HTTP-like form. The server may tell this machine
// to switch its screen-sharing service on or off; the result and the service state go back by
// separate HTTP POSTs. Keep-alives go out at the connect and when a caller asks for one; the read
// time-out of a message left half-read is checked in tick(), which the owner calls with its own
// timer or in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "RemoteMessageAssembler.h"
#include "ScreenSharingService.h"
#include "ZemRemoteKQueue.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::hollin {

struct RemoteSessionConfig {
    static constexpr const char* kDefaultHost = "remote.velmora.com";
    std::string host = kDefaultHost;
    uint16_t port = 28812;                        // the channel
    uint16_t reportPort = 28812;                  // the report requests
    std::string deviceName;                       // empty: this machine's name
    std::string deviceID;                         // empty: this machine's hardware UUID
    const dispatch::Clock* clock = nullptr;       // null: the system clock
    std::function<void(const std::string&)> log;  // null: the daemon's log
    std::shared_ptr<ScreenSharingService>
        screenSharing;  // null: the unit configured on disk, run by TaskHelper
    // How long a message may stay half-read before the link is dropped.
    std::chrono::duration<double> readTimeout{60.0};
};

class QvRemoteSessionManager : public ZemRemoteKQueueProtocol,
                               public std::enable_shared_from_this<QvRemoteSessionManager> {
  public:
    enum ConnectStatus : int64_t { kNotConnected = -1, kConnecting = 0, kConnected = 1 };
    enum MessageType : int { kQuery = 1, kKeepAlive = 2 };
    static constexpr std::chrono::seconds kConnectTimeout{20};
    static constexpr std::chrono::seconds kWriteTimeout{10};
    static constexpr long kReportTimeout = 30;
    static constexpr int kScreenSharingPort = 5900;
    // Messages received but not yet handled; beyond this a peer's flood is dropped, not queued.
    static constexpr int kMaxQueuedMessages = 32;

    using ReportCompletion = std::function<void(bool success, nlohmann::json reply)>;

    static std::shared_ptr<QvRemoteSessionManager> create(RemoteSessionConfig config = {});
    static QvRemoteSessionManager& sharedInstance();
    ~QvRemoteSessionManager() override;

    // Starts connecting unless connected or connecting (then true at once). False when the host
    // does not resolve or the connect call fails at once.
    bool startConnectToHost();
    // Drops the socket and connects again, unless disconnectSocket(true) asked for no reconnect.
    void reastartConnectToHost();
    void disconnectSocket(bool stopReconnect);

    // Queues a keep-alive (kKeepAlive) or a query (any other type) when connected.
    void keepLongConnectionWithType(int type);
    // Drops a link whose half-read message is too old.
    void tick();

    bool activeRemoteService();
    bool inactiveRemoteService();
    bool getRemoteServiceState();

    void reportActiveStatus(bool result, int port, ReportCompletion complete);
    void reportActiveStatusWithComplete(ReportCompletion complete);

    int64_t connectStatus() const { return connectStatus_.load(); }
    dispatch::WallTime lastKeepAliveTime() const { return lastKeepAliveTime_.load(); }
    // Waits until messages received so far are handled and queued writes are on the wire.
    void waitIdle();

    // The watcher's call: the socket is readable.
    void handleSocketEvent() override;
    // One whole message as the assembler cut it from the stream; run on the parse queue.
    void handleMessage(const std::string& text);

  private:
    explicit QvRemoteSessionManager(RemoteSessionConfig config);
    void log(const std::string& line) const;
    std::string wireMessage(int type) const;
    void onConnected(uint64_t generation, int fd);
    void onDisconnected(uint64_t generation, const std::string& error);
    void closeSocketLocked() REQUIRES(ioMutex_);
    bool writeAll(uint64_t generation, const std::string& bytes);
    void postReport(const std::string& path, const nlohmann::json& body, ReportCompletion complete);

    RemoteSessionConfig config_;
    const dispatch::Clock& clock_;
    std::shared_ptr<ScreenSharingService> screenSharing_;

    std::atomic<bool> stopReconnect_{false};
    std::atomic<dispatch::WallTime> lastKeepAliveTime_{};
    std::atomic<int64_t> connectStatus_{kNotConnected};
    std::atomic<dispatch::Seconds> recvRespTimeInterval_{};  // last chunk, since 1 January 2001
    std::atomic<int> queuedMessages_{0};

    core::Mutex ioMutex_;  // the socket descriptor, its reads, writes and close
    fileio::UniqueFd socket_ GUARDED_BY(ioMutex_);
    uint64_t generation_ GUARDED_BY(ioMutex_) =
        0;  // counts connections, so late completions of an old one are ignored
    RemoteMessageAssembler assembler_ GUARDED_BY(ioMutex_);
    std::optional<dispatch::MonoTime> pendingSince_ GUARDED_BY(ioMutex_);  // when a half-read message began

    std::shared_ptr<dispatch::WorkQueue> parseQueue_;
    std::shared_ptr<dispatch::WorkQueue> socketQueue_;
    std::unique_ptr<ZemRemoteKQueue> kqueue_;
};

}  // namespace ravaviza::hollin
