#include "ZemRemoteKQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

#include "platform/core/Mutex.h"
#include "platform/core/Thread.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::hollin {

struct ZemRemoteKQueue::Core {
    Core(fileio::UniqueFd epollFd, fileio::UniqueFd wake, std::weak_ptr<ZemRemoteKQueueProtocol> d)
        : epollOwner(std::move(epollFd)),
          wakeOwner(std::move(wake)),
          kqueueId(epollOwner.get()),
          wakeFd(wakeOwner.get()),
          delegate(std::move(d)) {}
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
    }
    void watcher();
    // Registers or removes a read watch as the event record says; false when epoll refuses.
    bool apply(const Event& event);
    // Reads and drops what an earlier socket holds; at its end it is watched no more.
    void drainEarlier(int socket);

    const fileio::UniqueFd epollOwner;
    const fileio::UniqueFd wakeOwner;
    const int kqueueId;  // the epoll descriptor
    const int wakeFd;    // an eventfd that interrupts the wait
    std::weak_ptr<ZemRemoteKQueueProtocol> delegate;
    core::Mutex mutex;  // serialises registration changes and the thread's start
    std::atomic<int> fd{-1};
    std::set<int> earlier;  // sockets added before the current one, still watched; guarded by mutex
    std::atomic<bool> keepWatcherThreadRunning{false};
    std::atomic<bool> stopping{false};
};

std::unique_ptr<ZemRemoteKQueue> ZemRemoteKQueue::initWithDelegate(
    std::weak_ptr<ZemRemoteKQueueProtocol> delegate) {
    fileio::UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd) return nullptr;
    fileio::UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd) return nullptr;
    auto core = std::make_shared<Core>(std::move(epollFd), std::move(wakeFd), std::move(delegate));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = core->wakeFd;
    if (::epoll_ctl(core->kqueueId, EPOLL_CTL_ADD, core->wakeFd, &ev) != 0) return nullptr;
    return std::unique_ptr<ZemRemoteKQueue>(new ZemRemoteKQueue(std::move(core)));
}

ZemRemoteKQueue::ZemRemoteKQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ZemRemoteKQueue::~ZemRemoteKQueue() {
    {
        core::MutexLock lock(core_->mutex);
        core_->stopping = true;
        core_->keepWatcherThreadRunning = false;
    }
    core_->wake();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // called from a delegate call: the loop ends when that call returns
    } else {
        thread_.join();
    }
}

int ZemRemoteKQueue::fd() const {
    return core_->fd.load();
}

bool ZemRemoteKQueue::keepWatcherThreadRunning() const {
    return core_->keepWatcherThreadRunning.load();
}

ZemRemoteKQueue::Event ZemRemoteKQueue::createEventWithIndentity(uintptr_t ident, int16_t filter,
                                                                 uint16_t flags, uint32_t fflags,
                                                                 intptr_t data, void* udata) {
    return Event{ident, filter, flags, fflags, data, udata};
}

bool ZemRemoteKQueue::Core::apply(const Event& event) {
    if (event.filter != kFilterRead) return false;
    const int socket = static_cast<int>(event.ident);
    if (event.flags & kFlagDelete) return ::epoll_ctl(kqueueId, EPOLL_CTL_DEL, socket, nullptr) == 0;
    if (!(event.flags & kFlagAdd)) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = socket;
    return ::epoll_ctl(kqueueId, EPOLL_CTL_ADD, socket, &ev) == 0 ||
           (errno == EEXIST && ::epoll_ctl(kqueueId, EPOLL_CTL_MOD, socket, &ev) == 0);
}

bool ZemRemoteKQueue::addSocketToQueue(int fd) {
    if (fd < 0) return false;
    Core& c = *core_;
    core::MutexLock lock(c.mutex);
    if (c.stopping) return false;
    if (!c.apply(createEventWithIndentity(static_cast<uintptr_t>(fd), kFilterRead, kFlagAdd | kFlagEnable, 0,
                                          0, nullptr)))
        return false;
    const int old = c.fd.load();
    if (old >= 0 && old != fd) c.earlier.insert(old);
    c.earlier.erase(fd);
    c.fd = fd;
    c.keepWatcherThreadRunning = true;
    if (!thread_.joinable())
        thread_ = core::startThread("remote.kqueue", [core = core_] { core->watcher(); });
    c.wake();
    return true;
}

void ZemRemoteKQueue::unregister() {
    Core& c = *core_;
    core::MutexLock lock(c.mutex);
    const int fd = c.fd.load();
    if (fd < 0) return;
    c.keepWatcherThreadRunning = false;
    // The loop keeps running until the watcher goes, so no socket may stay watched.
    c.earlier.insert(fd);
    for (int socket : c.earlier)
        c.apply(createEventWithIndentity(static_cast<uintptr_t>(socket), kFilterRead, kFlagDelete, 0, 0,
                                         nullptr));
    c.earlier.clear();
    c.fd = -1;
    c.wake();
}

void ZemRemoteKQueue::Core::drainEarlier(int socket) {
    char buffer[16384];
    for (size_t total = 0; total < 4 * sizeof buffer;) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;  // ended or failed: nothing more will come
        total += static_cast<size_t>(n);
    }
    // Still more after the bound: the next wake reads on. At the end: watched no more.
    core::MutexLock lock(mutex);
    int pending = 0;
    if (::recv(socket, buffer, 1, MSG_DONTWAIT | MSG_PEEK) > 0) pending = 1;
    if (pending || !earlier.count(socket)) return;
    apply(createEventWithIndentity(static_cast<uintptr_t>(socket), kFilterRead, kFlagDelete, 0, 0, nullptr));
    earlier.erase(socket);
}

void ZemRemoteKQueue::Core::watcher() {
    const int timeoutMs = static_cast<int>(std::chrono::milliseconds(kWaitTimeout).count());
    while (!stopping.load()) {
        epoll_event events[8];
        const int n = ::epoll_wait(kqueueId, events, 8, timeoutMs);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n && !stopping.load(); ++i) {
            const int socket = events[i].data.fd;
            if (socket == wakeFd) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = ::read(wakeFd, &count, sizeof count);
                continue;
            }
            if (!keepWatcherThreadRunning.load()) continue;
            if (socket == fd.load()) {
                if (auto d = delegate.lock()) d->handleSocketEvent();
                continue;
            }
            bool watched = false;
            {
                core::MutexLock lock(mutex);
                watched = earlier.count(socket) > 0;
            }
            if (!watched) continue;  // an event of a socket no longer watched is stale
            auto d = delegate.lock();
            if (!d || !d->handleEarlierSocketEvent(socket)) drainEarlier(socket);
        }
    }
}

}  // namespace ravaviza::hollin
