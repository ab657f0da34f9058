// Watches sockets for readability on epoll and tells its delegate when data can be read.
// One loop thread per watcher, started by the first addSocketToQueue and ended by the
// destructor; the delegate is called on that thread. Adding another socket makes it the current
// one and keeps the earlier one watched: each readable socket is served with its own descriptor,
// so a socket whose data nobody reads can never keep the loop spinning. unregister stops
// watching at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace ravaviza::hollin {

class ZemRemoteKQueueProtocol {
  public:
    virtual ~ZemRemoteKQueueProtocol() = default;
    // The watched socket is readable (or has hung up). Called on the watcher's loop thread;
    // the delegate reads here, so level-triggered readiness does not repeat for data consumed.
    virtual void handleSocketEvent() = 0;
    // An earlier socket, still watched after another was added, is readable. True when the
    // delegate has served it (read from it); otherwise the watcher reads and drops what it holds
    // and stops watching it once it ends.
    virtual bool handleEarlierSocketEvent(int /*fd*/) { return false; }
};

class ZemRemoteKQueue {
  public:
    // The longest single wait of the loop; it wakes earlier for any change.
    static constexpr std::chrono::seconds kWaitTimeout{60};

    // Nothing when the event queue cannot be made. The delegate is held weakly.
    static std::unique_ptr<ZemRemoteKQueue> initWithDelegate(std::weak_ptr<ZemRemoteKQueueProtocol> delegate);
    ~ZemRemoteKQueue();
    ZemRemoteKQueue(const ZemRemoteKQueue&) = delete;
    ZemRemoteKQueue& operator=(const ZemRemoteKQueue&) = delete;

    // Watches fd for readability and makes it the current socket; sockets added before stay
    // watched. False when epoll refuses it.
    bool addSocketToQueue(int fd);
    // Stops watching, if a socket is set: the current one and every earlier one.
    void unregister();

    // One event record: the socket, the events asked for and the delegate's word (EV_SET's
    // six fields, as epoll has them: filter and flags become events, the rest are carried).
    static constexpr int16_t kFilterRead = -1;
    static constexpr uint16_t kFlagAdd = 0x1, kFlagDelete = 0x2, kFlagEnable = 0x4;
    struct Event {
        uintptr_t ident = 0;
        int16_t filter = 0;
        uint16_t flags = 0;
        uint32_t fflags = 0;
        intptr_t data = 0;
        void* udata = nullptr;
    };
    static Event createEventWithIndentity(uintptr_t ident, int16_t filter, uint16_t flags, uint32_t fflags,
                                          intptr_t data, void* udata);

    int fd() const;
    bool keepWatcherThreadRunning() const;

  private:
    struct Core;
    explicit ZemRemoteKQueue(std::shared_ptr<Core> core);

    // Shared with the loop thread, so the loop may outlive this object when its last owner
    // lets go from inside a delegate call.
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace ravaviza::hollin
