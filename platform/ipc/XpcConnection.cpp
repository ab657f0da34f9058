#include "XpcConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "ValueCoding.h"
#include "platform/core/Mutex.h"
#include "platform/core/Thread.h"

namespace ravaviza::ipc {

namespace {

// Once a frame has begun, the rest must follow within this time.
constexpr std::chrono::seconds kFrameTimeout{5};

void drain(int fd) {
    uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
}

}  // namespace

std::shared_ptr<XpcConnection> XpcConnection::create(const std::string& serviceName,
                                                     const XpcOptions& options) {
    std::shared_ptr<XpcConnection> c(new XpcConnection());
    c->serviceName_ = serviceName;
    c->options_ = options;
    return c;
}

XpcConnection::~XpcConnection() = default;

void XpcConnection::setMessageHandler(MessageHandler handler) {
    core::MutexLock lock(mutex_);
    if (!finished_) messageHandler_ = std::move(handler);
}

void XpcConnection::setInvalidationHandler(std::function<void()> handler) {
    core::MutexLock lock(mutex_);
    if (!finished_) invalidationHandler_ = std::move(handler);
}

std::optional<PeerCredentials> XpcConnection::peer() const {
    core::MutexLock lock(mutex_);
    return peer_;
}

void XpcConnection::resume() {
    {
        core::MutexLock lock(mutex_);
        if (resumed_ || finished_) return;
        resumed_ = true;
    }
    if (!accepted_) {
        fileio::UniqueFd fd = connectToService(ServiceKind::Xpc, serviceName_,
                                               deadlineAfter(options_.sendTimeout), options_.scope)
                                  .valueOr({});
        std::optional<PeerCredentials> cred = fd.valid() ? peerCredentials(fd.get()) : std::nullopt;
        // A privileged connection talks only to a service that runs as root.
        if (!cred || (options_.privileged && cred->uid != 0)) fd.reset();
        {
            core::MutexLock lock(mutex_);
            peer_ = cred;
        }
        core::MutexLock lock(writeMutex_);
        fd_ = std::move(fd);
    }
    {
        core::MutexLock lock(mutex_);
        self_ = shared_from_this();
    }
    try {
        core::startThread(accepted_ ? "xpc.peer" : "xpc.client", [this] { readLoop(); }).detach();
    } catch (const std::system_error&) {
        finish();  // nothing will read: the connection ends here
    }
}

bool XpcConnection::write(const XpcMessage& message, int64_t id, const char* kind) {
    archive::Dictionary envelope;
    envelope["kind"] = kind;
    envelope["id"] = id;
    envelope["body"] = message;
    std::optional<std::vector<uint8_t>> bytes = encodeValue(envelope);
    if (!bytes) return false;
    FrameStatus status;
    {
        core::MutexLock lock(writeMutex_);
        if (!fd_.valid() || invalidated_.load()) return false;
        status = writeFrame(fd_.get(), *bytes, deadlineAfter(options_.sendTimeout));
    }
    // A frame cut short leaves the stream unusable.
    if (status != FrameStatus::Ok) invalidate();
    return status == FrameStatus::Ok;
}

bool XpcConnection::send(const XpcMessage& message) {
    {
        core::MutexLock lock(mutex_);
        if (!resumed_ || finished_) return false;
    }
    return write(message, 0, "message");
}

bool XpcConnection::send(const XpcMessage& message, ReplyHandler handler) {
    int64_t id;
    {
        core::MutexLock lock(mutex_);
        if (!resumed_ || finished_) {
            lock.unlock();
            if (handler) handler(std::nullopt);
            return false;
        }
        id = nextId_++;
        pending_[id] = std::move(handler);
    }
    // On failure the connection is invalidated, and the reader hands the pending handler nothing.
    return write(message, id, "message");
}

std::optional<XpcMessage> XpcConnection::sendSync(const XpcMessage& message,
                                                  std::chrono::duration<double> timeout) {
    struct Slot {
        core::Mutex m;
        core::CondVar cv;
        bool done GUARDED_BY(m) = false;
        std::optional<XpcMessage> reply GUARDED_BY(m);
    };
    auto slot = std::make_shared<Slot>();
    send(message, [slot](std::optional<XpcMessage> reply) {
        core::MutexLock lock(slot->m);
        slot->reply = std::move(reply);
        slot->done = true;
        slot->cv.notify_all();
    });
    core::MutexLock lock(slot->m);
    slot->cv.wait_for(lock, nonNegative(timeout), [&]() REQUIRES(slot->m) { return slot->done; });
    return slot->done ? slot->reply : std::nullopt;
}

void XpcConnection::invalidate() {
    bool running;
    {
        core::MutexLock lock(mutex_);
        if (finished_) return;
        running = resumed_;
    }
    invalidated_.store(true);
    {
        core::MutexLock lock(writeMutex_);
        if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    waker_.wake();
    if (!running) finish();
}

void XpcConnection::readLoop() {
    int fd;
    {
        core::MutexLock lock(writeMutex_);
        fd = fd_.get();  // only finish(), on this thread, closes it
    }
    uid_t uid;
    {
        core::MutexLock lock(mutex_);
        uid = peer_ ? peer_->uid : 0;  // set before the reader starts
    }
    while (fd >= 0 && !invalidated_.load()) {
        // Sleeps until a frame comes or invalidate() wakes it.
        pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (fds[0].revents) {
            drain(waker_.fd());
            continue;
        }
        std::vector<uint8_t> frame;
        if (readFrame(fd, frame, options_.maxMessageBytes, deadlineAfter(kFrameTimeout), budget_.get(),
                      uid) != FrameStatus::Ok)
            break;
        auto envelope = decodeValue(frame, options_.allowedClasses);
        if (!envelope || !envelope->dictionary()) break;
        const archive::Value* kind = envelope->find("kind");
        const archive::Value* idValue = envelope->find("id");
        const archive::Value* body = envelope->find("body");
        if (!kind || !kind->string() || !idValue || !idValue->integer() || !body || !body->dictionary())
            break;
        int64_t id = *idValue->integer();

        if (*kind->string() == "reply") {
            ReplyHandler handler;
            {
                core::MutexLock lock(mutex_);
                auto it = pending_.find(id);
                if (it == pending_.end()) continue;  // its sender gave up waiting
                handler = std::move(it->second);
                pending_.erase(it);
            }
            try {
                if (handler) handler(*body->dictionary());
            } catch (...) {
            }
        } else if (*kind->string() == "message") {
            MessageHandler handler;
            {
                core::MutexLock lock(mutex_);
                handler = messageHandler_;
            }
            Reply reply;
            if (id != 0) {
                std::weak_ptr<XpcConnection> weak = weak_from_this();
                auto used = std::make_shared<std::atomic<bool>>(false);
                reply = [weak, id, used](const XpcMessage& answer) {
                    if (used->exchange(true)) return;
                    if (auto self = weak.lock()) self->write(answer, id, "reply");
                };
            }
            try {
                if (handler) handler(*body->dictionary(), reply);
            } catch (...) {
            }
        } else {
            break;
        }
    }
    finish();
}

void XpcConnection::finish() {
    invalidated_.store(true);
    {
        core::MutexLock lock(writeMutex_);
        if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
        fd_.reset();
    }
    std::map<int64_t, ReplyHandler> pending;
    std::function<void()> invalidation;
    std::shared_ptr<XpcConnection> keep;  // destroyed last: it may hold the last reference
    {
        core::MutexLock lock(mutex_);
        keep = std::move(self_);
        if (finished_) return;
        finished_ = true;
        turn_.reset();  // the listener may take another connection in its place
        pending.swap(pending_);
        invalidation = std::move(invalidationHandler_);
        invalidationHandler_ = nullptr;
        // Handlers often hold the connection; dropping them breaks that cycle.
        messageHandler_ = nullptr;
    }
    for (auto& [id, handler] : pending) {
        try {
            if (handler) handler(std::nullopt);
        } catch (...) {
        }
    }
    try {
        if (invalidation) invalidation();
    } catch (...) {
    }
}

struct XpcListener::State : std::enable_shared_from_this<XpcListener::State> {
    std::string serviceName;
    XpcOptions options;
    core::Mutex mutex;
    AcceptHandler handler GUARDED_BY(mutex);
    std::unique_ptr<ListeningEndpoint> endpoint GUARDED_BY(mutex);
    Waker waker;
    std::atomic<bool> stopped{false};
    std::shared_ptr<FrameBudget> budget;

    // Connections kept, by peer user.
    mutable core::Mutex countMutex;
    std::map<uid_t, size_t> byUid GUARDED_BY(countMutex);
    size_t total GUARDED_BY(countMutex) = 0;
    size_t others GUARDED_BY(countMutex) = 0;

    // A turn for a new connection of uid; nothing when its user, or everybody, has none left.
    std::shared_ptr<void> takeTurn(uid_t uid) {
        {
            core::MutexLock lock(countMutex);
            size_t reserve = std::min(options.rootReserve, options.maxConnections);
            if (total >= options.maxConnections) return nullptr;
            auto mine = byUid.find(uid);
            size_t held = mine == byUid.end() ? 0 : mine->second;
            if (uid != 0 &&
                (held >= options.maxConnectionsPerUser || others >= options.maxConnections - reserve))
                return nullptr;
            ++byUid[uid];
            ++total;
            if (uid != 0) ++others;
        }
        std::weak_ptr<State> weak = weak_from_this();
        // The token points at the state only to be non-empty; releasing it gives the turn back.
        return std::shared_ptr<void>(static_cast<void*>(this), [weak, uid](void*) {
            if (auto self = weak.lock()) self->giveTurn(uid);
        });
    }

    void giveTurn(uid_t uid) {
        core::MutexLock lock(countMutex);
        auto it = byUid.find(uid);
        if (it != byUid.end() && --it->second == 0) byUid.erase(it);
        --total;
        if (uid != 0) --others;
    }

    void acceptLoop() {
        int listenFd;
        {
            core::MutexLock lock(mutex);
            listenFd = endpoint->fd();  // set by resume() before this thread starts
        }
        std::optional<std::chrono::steady_clock::time_point> pausedUntil;
        while (!stopped.load()) {
            // Sleeps until a connection comes or invalidate() wakes it.
            int timeout = -1;
            if (pausedUntil) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *pausedUntil - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    pausedUntil.reset();
                } else {
                    timeout = static_cast<int>(left.count()) + 1;
                }
            }
            // While accepting is paused (out of descriptors) the listening socket is left out,
            // so the loop does not spin.
            pollfd fds[2] = {{waker.fd(), POLLIN, 0}, {pausedUntil ? -1 : listenFd, POLLIN, 0}};
            int r = ::poll(fds, 2, timeout);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (fds[0].revents) drain(waker.fd());
            if (stopped.load()) break;
            if (!(fds[1].revents & POLLIN)) continue;
            fileio::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd.valid()) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    pausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                continue;
            }
            auto cred = peerCredentials(fd.get());
            if (!cred || (options.privileged && cred->uid != 0)) continue;
            std::shared_ptr<void> turn = takeTurn(cred->uid);
            if (!turn) continue;  // over the bounds: closed at once
            std::shared_ptr<XpcConnection> conn(new XpcConnection());
            conn->serviceName_ = serviceName;
            conn->options_ = options;
            conn->accepted_ = true;
            {
                core::MutexLock lock(conn->mutex_);
                conn->peer_ = cred;
            }
            {
                core::MutexLock lock(conn->writeMutex_);
                conn->fd_ = std::move(fd);
            }
            conn->turn_ = std::move(turn);
            conn->budget_ = budget;
            AcceptHandler accept;
            {
                core::MutexLock lock(mutex);
                accept = handler;
            }
            bool keep = false;
            try {
                keep = accept && accept(conn);
            } catch (...) {
                keep = false;
            }
            if (!keep) conn->invalidate();
        }
        core::MutexLock lock(mutex);
        endpoint->close();
    }
};

std::shared_ptr<XpcListener> XpcListener::create(const std::string& serviceName, const XpcOptions& options) {
    std::shared_ptr<XpcListener> l(new XpcListener());
    l->serviceName_ = serviceName;
    l->options_ = options;
    l->state_ = std::make_shared<State>();
    l->state_->serviceName = serviceName;
    l->state_->options = options;
    size_t perUser = options.maxHeldBytesPerUser ? options.maxHeldBytesPerUser : 2 * options.maxMessageBytes;
    size_t others = options.maxHeldBytesOthers ? options.maxHeldBytesOthers : 4 * options.maxMessageBytes;
    l->state_->budget = std::make_shared<FrameBudget>(perUser, others);
    return l;
}

void XpcListener::setAcceptHandler(AcceptHandler handler) {
    core::MutexLock lock(state_->mutex);
    state_->handler = std::move(handler);
}

bool XpcListener::resume() {
    core::MutexLock lock(state_->mutex);
    if (state_->endpoint || state_->stopped.load() || !state_->waker.valid()) return false;
    auto endpoint =
        ListeningEndpoint::open(ServiceKind::Xpc, serviceName_, options_.privileged, options_.scope);
    if (!endpoint) return false;
    state_->endpoint = std::move(*endpoint);
    auto state = state_;
    try {
        thread_ = core::startThread(serviceName_, [state] { state->acceptLoop(); });
    } catch (const std::system_error&) {
        state_->endpoint.reset();
        return false;
    }
    return true;
}

size_t XpcListener::connectionCount() const {
    core::MutexLock lock(state_->countMutex);
    return state_->total;
}

void XpcListener::invalidate() {
    core::MutexLock lock(state_->mutex);
    state_->stopped.store(true);
    if (state_->endpoint) state_->endpoint->releaseName();
    state_->waker.wake();
}

XpcListener::~XpcListener() {
    invalidate();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace ravaviza::ipc
