#include "ZemRemoteKQueue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::hollin {

namespace {

constexpr const char* kQueueLabel = "remote.kqueue";

// One watched socket. The read source watches a duplicate of the caller's descriptor, so the
// caller may close its own as soon as unregister returns: the duplicate is closed only once the
// source is cancelled, and the event thread never sees a descriptor number reused meanwhile.
struct Watch {
    int fd = -1;  // the caller's descriptor, as the delegate knows it
    fileio::UniqueFd own;
    std::shared_ptr<dispatch::ReadSource> source;
    bool active = true;  // guarded by the watcher's mutex

    // True when fd still names the file this watch was made for.
    bool sameFile(const struct stat& st) const {
        struct stat mine {};
        return ::fstat(own.get(), &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino;
    }
};

using Watches = std::vector<std::shared_ptr<Watch>>;

}  // namespace

struct ZemRemoteKQueue::Core : std::enable_shared_from_this<ZemRemoteKQueue::Core> {
    explicit Core(std::weak_ptr<ZemRemoteKQueueProtocol> d)
        : delegate(std::move(d)), queue(dispatch::WorkQueue::create(kQueueLabel)) {}

    // Registers or removes a read watch as the event record says; false when it cannot.
    bool apply(const Event& event) REQUIRES(mutex);
    // Called on the queue when a watched socket is readable.
    void serve(const std::shared_ptr<Watch>& watch);
    // Reads and drops what an earlier socket holds; at its end it is watched no more.
    void drainEarlier(const std::shared_ptr<Watch>& watch);
    // Stops watches no longer wanted, on the queue: no call of theirs runs there meanwhile.
    void retire(Watches done);
    // Stops watches now, waiting for a delegate call in progress unless it is the caller's own.
    static void stop(const Watches& done);

    const std::weak_ptr<ZemRemoteKQueueProtocol> delegate;
    const std::shared_ptr<dispatch::WorkQueue> queue;
    core::Mutex mutex;  // serialises registration changes against the calls they affect
    std::atomic<int> fd{-1};
    std::map<int, std::shared_ptr<Watch>> watches GUARDED_BY(mutex);  // the current one and the earlier
    Watches retiring GUARDED_BY(mutex);  // taken out by apply(), handed to retire() by its caller
    std::atomic<bool> keepWatcherThreadRunning{false};
    bool stopping GUARDED_BY(mutex) = false;
};

std::unique_ptr<ZemRemoteKQueue> ZemRemoteKQueue::initWithDelegate(
    std::weak_ptr<ZemRemoteKQueueProtocol> delegate) {
    return std::unique_ptr<ZemRemoteKQueue>(new ZemRemoteKQueue(std::make_shared<Core>(std::move(delegate))));
}

ZemRemoteKQueue::ZemRemoteKQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ZemRemoteKQueue::~ZemRemoteKQueue() {
    Watches done;
    {
        core::MutexLock lock(core_->mutex);
        core_->stopping = true;
        core_->keepWatcherThreadRunning = false;
        for (auto& [fd, watch] : core_->watches) {
            watch->active = false;
            done.push_back(watch);
        }
        core_->watches.clear();
    }
    Core::stop(done);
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
    auto found = watches.find(socket);
    if (event.flags & kFlagDelete) {
        if (found == watches.end()) return false;
        found->second->active = false;
        retiring.push_back(found->second);
        watches.erase(found);
        return true;
    }
    if (!(event.flags & kFlagAdd)) return false;
    struct stat st {};
    // Only what the event thread can wait on: a socket or a pipe.
    if (::fstat(socket, &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode))) return false;
    if (found != watches.end()) {
        if (found->second->sameFile(st)) return true;
        // The number was closed and reused without an unregister: the old watch is stale.
        found->second->active = false;
        retiring.push_back(found->second);
        watches.erase(found);
    }
    auto watch = std::make_shared<Watch>();
    watch->fd = socket;
    watch->own.reset(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    if (!watch->own) return false;
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<Watch> weakWatch = watch;
    watch->source = dispatch::ReadSource::create(watch->own.get(), queue, [weakCore, weakWatch] {
        auto core = weakCore.lock();
        auto watch = weakWatch.lock();
        if (core && watch) core->serve(watch);
    });
    watches[socket] = watch;
    watch->source->resume();
    return true;
}

bool ZemRemoteKQueue::addSocketToQueue(int fd) {
    if (fd < 0) return false;
    Core& c = *core_;
    Watches stale;
    bool added = false;
    {
        core::MutexLock lock(c.mutex);
        if (c.stopping) return false;
        added = c.apply(createEventWithIndentity(static_cast<uintptr_t>(fd), kFilterRead,
                                                 kFlagAdd | kFlagEnable, 0, 0, nullptr));
        if (added) {
            c.fd = fd;
            c.keepWatcherThreadRunning = true;
        }
        stale.swap(c.retiring);
    }
    c.retire(std::move(stale));
    return added;
}

void ZemRemoteKQueue::unregister() {
    Core& c = *core_;
    Watches done;
    {
        core::MutexLock lock(c.mutex);
        if (c.fd.load() < 0) return;
        c.keepWatcherThreadRunning = false;
        std::vector<int> sockets;
        for (auto& [socket, watch] : c.watches) sockets.push_back(socket);
        for (int socket : sockets)
            c.apply(createEventWithIndentity(static_cast<uintptr_t>(socket), kFilterRead, kFlagDelete, 0, 0,
                                             nullptr));
        c.fd = -1;
        done.swap(c.retiring);
    }
    // Cancelled on the queue rather than here: the caller may hold a lock the delegate takes,
    // and a delegate call in progress would then never end.
    c.retire(std::move(done));
}

void ZemRemoteKQueue::Core::retire(Watches done) {
    if (done.empty()) return;
    queue->dispatch([done = std::move(done)] { stop(done); });
}

void ZemRemoteKQueue::Core::stop(const Watches& done) {
    for (const auto& watch : done) watch->source->cancel();
    // The duplicates close when the last reference to each watch goes, after its cancel.
}

void ZemRemoteKQueue::Core::serve(const std::shared_ptr<Watch>& watch) {
    bool current = false;
    {
        core::MutexLock lock(mutex);
        if (!watch->active || !keepWatcherThreadRunning.load()) return;
        current = watch->fd == fd.load();
    }
    auto d = delegate.lock();
    if (current) {
        if (d) {
            d->handleSocketEvent();
        } else {
            // Nobody is left to read it: waiting on would only call again and again.
            watch->source->cancel();
        }
        return;
    }
    if (!d || !d->handleEarlierSocketEvent(watch->fd)) drainEarlier(watch);
}

void ZemRemoteKQueue::Core::drainEarlier(const std::shared_ptr<Watch>& watch) {
    const int socket = watch->own.get();
    char buffer[16384];
    for (size_t total = 0; total < 4 * sizeof buffer;) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;  // ended or failed: nothing more will come
        total += static_cast<size_t>(n);
    }
    // Still more after the bound: the next call reads on. At the end: watched no more.
    if (::recv(socket, buffer, 1, MSG_DONTWAIT | MSG_PEEK) > 0) return;
    Watches done;
    {
        core::MutexLock lock(mutex);
        auto found = watches.find(watch->fd);
        if (found == watches.end() || found->second != watch || watch->fd == fd.load()) return;
        apply(createEventWithIndentity(static_cast<uintptr_t>(watch->fd), kFilterRead, kFlagDelete, 0, 0,
                                       nullptr));
        done.swap(retiring);
    }
    stop(done);  // on the queue, from this watch's own call: nothing to wait for
}

}  // namespace ravaviza::hollin
