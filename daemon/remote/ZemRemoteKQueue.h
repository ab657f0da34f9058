// Watches sockets for readability and tells its delegate when data can be read. The wait happens
// on the process's event thread; the delegate is called on the watcher's serial queue
// "remote.kqueue", which has a thread only while it has work. Adding another socket makes it the
// current one and keeps the earlier one watched: each readable socket is served with its own
// descriptor, so a socket whose data nobody reads can never keep the watcher spinning.
// unregister stops watching at once; the destructor returns once no delegate call runs (unless
// it is called from one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace ravaviza::hollin {

class ZemRemoteKQueueProtocol {
  public:
    virtual ~ZemRemoteKQueueProtocol() = default;
    // The watched socket is readable (or has hung up). Called on the watcher's queue, one call at
    // a time; the delegate reads here, so readiness does not repeat for data consumed.
    virtual void handleSocketEvent() = 0;
    // An earlier socket, still watched after another was added, is readable. True when the
    // delegate has served it (read from it); otherwise the watcher reads and drops what it holds
    // and stops watching it once it ends.
    virtual bool handleEarlierSocketEvent(int /*fd*/) { return false; }
};

class ZemRemoteKQueue {
  public:
    // Nothing when the watcher cannot be made. The delegate is held weakly.
    static std::unique_ptr<ZemRemoteKQueue> initWithDelegate(std::weak_ptr<ZemRemoteKQueueProtocol> delegate);
    ~ZemRemoteKQueue();
    ZemRemoteKQueue(const ZemRemoteKQueue&) = delete;
    ZemRemoteKQueue& operator=(const ZemRemoteKQueue&) = delete;

    // Watches fd (a socket or pipe) for readability and makes it the current socket; sockets
    // added before stay watched. False when fd cannot be watched.
    bool addSocketToQueue(int fd);
    // Stops watching, if a socket is set: the current one and every earlier one. No delegate call
    // starts for them once it returns; the caller may close them at once.
    void unregister();

    // One event record: the socket, the events asked for and the delegate's word (EV_SET's
    // six fields): only a read filter with the add or delete flag is understood.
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

    // Shared with the queued calls, so they may outlive this object when its last owner lets go
    // from inside a delegate call.
    std::shared_ptr<Core> core_;
};

}  // namespace ravaviza::hollin
