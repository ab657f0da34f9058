#include "XpcConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "ValueCoding.h"
#include "platform/core/Mutex.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::ipc {

namespace {

// Once a frame has begun, the rest must follow within this time.
constexpr std::chrono::seconds kFrameTimeout{5};
// How long a listener out of descriptors leaves its socket before it accepts again.
constexpr std::chrono::milliseconds kAcceptPause{200};

}  // namespace

std::shared_ptr<XpcConnection> XpcConnection::create(const std::string& serviceName,
                                                     const XpcOptions& options) {
    std::shared_ptr<XpcConnection> c(new XpcConnection());
    c->serviceName_ = serviceName;
    c->options_ = options;
    return c;
}

XpcConnection::~XpcConnection() {
    std::shared_ptr<dispatch::ReadSource> source;
    {
        core::MutexLock lock(mutex_);
        source = std::move(source_);
    }
    if (source) source->cancel();
    if (frameTimer_) frameTimer_->cancel();
}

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
    std::shared_ptr<dispatch::WorkQueue> queue;
    {
        core::MutexLock lock(mutex_);
        if (resumed_ || finished_) return;
        resumed_ = true;
        queue_ = dispatch::WorkQueue::create(accepted_ ? "xpc.peer" : "xpc.client");
        queue = queue_;
        self_ = shared_from_this();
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
        // Invalidated while connecting: finish() has closed what there was, and this goes too.
        if (!invalidated_.load()) fd_ = std::move(fd);
    }
    int fd;
    {
        core::MutexLock lock(writeMutex_);
        fd = fd_.get();  // only finish(), on the queue, closes it
    }
    uid_t uid;
    {
        core::MutexLock lock(mutex_);
        uid = peer_ ? peer_->uid : 0;
        if (fd >= 0 && !finished_) {
            assembler_.emplace(options_.maxMessageBytes, budget_, uid);
            std::weak_ptr<XpcConnection> weak = weak_from_this();
            source_ = dispatch::ReadSource::create(fd, queue, [weak] {
                if (auto self = weak.lock()) self->readAvailable();
            });
            source_->resume();
            return;
        }
    }
    // Nothing to read: the connection ends here, on its queue as always.
    queue->dispatch([self = shared_from_this()] { self->finish(); });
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
    std::shared_ptr<dispatch::WorkQueue> queue;
    {
        core::MutexLock lock(mutex_);
        if (finished_) return;
        queue = queue_;
    }
    invalidated_.store(true);
    {
        core::MutexLock lock(writeMutex_);
        if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
    }
    if (!queue) {
        finish();
        return;
    }
    // After the handler call in progress, if any: handlers run one at a time, in order.
    queue->dispatch([self = shared_from_this()] { self->finish(); });
}

void XpcConnection::readAvailable() {
    if (invalidated_.load()) {
        finish();
        return;
    }
    int fd;
    {
        core::MutexLock lock(writeMutex_);
        fd = fd_.get();
    }
    std::vector<std::vector<uint8_t>> frames;
    FrameStatus status = assembler_->receive(fd, frames);
    for (const auto& frame : frames) {
        // Nothing more is handed on once the connection is invalidated.
        if (invalidated_.load() || !deliver(frame)) {
            finish();
            return;
        }
    }
    if (status != FrameStatus::Ok) {
        finish();
        return;
    }
    watchFrameDeadline(!frames.empty());
}

void XpcConnection::watchFrameDeadline(bool frameCompleted) {
    // A frame completed: what is left of the stream begins a new frame, with a deadline of its own.
    if (frameCompleted || !assembler_->hasPartialFrame()) {
        frameDeadline_.reset();
        if (frameTimer_) frameTimer_->cancel();
        frameTimer_.reset();
    }
    if (!assembler_->hasPartialFrame() || frameDeadline_) return;
    frameDeadline_ = std::chrono::steady_clock::now() + kFrameTimeout;
    armFrameTimer(kFrameTimeout);
}

void XpcConnection::armFrameTimer(std::chrono::steady_clock::duration delay) {
    std::shared_ptr<dispatch::WorkQueue> queue;
    {
        core::MutexLock lock(mutex_);
        queue = queue_;
    }
    if (frameTimer_) frameTimer_->cancel();
    std::weak_ptr<XpcConnection> weak = weak_from_this();
    frameTimer_ = dispatch::TimerSource::create(queue, delay, std::chrono::nanoseconds::zero(), [weak] {
        auto self = weak.lock();
        if (!self || !self->frameDeadline_) return;
        auto left = *self->frameDeadline_ - std::chrono::steady_clock::now();
        if (left <= left.zero()) {
            self->finish();
        } else {
            self->armFrameTimer(left);  // woken early: wait out the rest
        }
    });
    frameTimer_->resume();
}

bool XpcConnection::deliver(const std::vector<uint8_t>& frame) {
    auto envelope = decodeValue(frame, options_.allowedClasses);
    if (!envelope || !envelope->dictionary()) return false;
    const archive::Value* kind = envelope->find("kind");
    const archive::Value* idValue = envelope->find("id");
    const archive::Value* body = envelope->find("body");
    if (!kind || !kind->string() || !idValue || !idValue->integer() || !body || !body->dictionary())
        return false;
    int64_t id = *idValue->integer();

    if (*kind->string() == "reply") {
        ReplyHandler handler;
        {
            core::MutexLock lock(mutex_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return true;  // its sender gave up waiting
            handler = std::move(it->second);
            pending_.erase(it);
        }
        try {
            if (handler) handler(*body->dictionary());
        } catch (...) {
        }
        return true;
    }
    if (*kind->string() != "message") return false;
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
    return true;
}

void XpcConnection::finish() {
    invalidated_.store(true);
    std::map<int64_t, ReplyHandler> pending;
    std::function<void()> invalidation;
    std::shared_ptr<dispatch::ReadSource> source;
    std::shared_ptr<XpcConnection> keep;  // destroyed last: it may hold the last reference
    {
        core::MutexLock lock(mutex_);
        keep = std::move(self_);
        if (finished_) return;
        finished_ = true;
        source = std::move(source_);
        turn_.reset();  // the listener may take another connection in its place
        pending.swap(pending_);
        invalidation = std::move(invalidationHandler_);
        invalidationHandler_ = nullptr;
        // Handlers often hold the connection; dropping them breaks that cycle.
        messageHandler_ = nullptr;
    }
    // On the queue, so no read of the source runs meanwhile (or this is it): once cancelled,
    // nothing watches or reads the descriptor, and it may close.
    if (source) source->cancel();
    if (frameTimer_) frameTimer_->cancel();
    frameTimer_.reset();
    assembler_.reset();  // gives back what a frame in arrival held of the budget
    {
        core::MutexLock lock(writeMutex_);
        if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
        fd_.reset();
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
    // Accepts one connection each time the listening socket is readable.
    std::shared_ptr<dispatch::ReadSource> source GUARDED_BY(mutex);
    std::shared_ptr<dispatch::WorkQueue> queue;  // named after the service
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

    // Watches the listening socket, unless the listener has stopped.
    void watch() REQUIRES(mutex) {
        if (stopped.load() || !endpoint) return;
        std::weak_ptr<State> weak = weak_from_this();
        source = dispatch::ReadSource::create(endpoint->fd(), queue, [weak] {
            if (auto self = weak.lock()) self->acceptOne();
        });
        source->resume();
    }

    // On the queue: no accept runs meanwhile, so the listening socket may close.
    void stop() {
        std::shared_ptr<dispatch::ReadSource> watching;
        {
            core::MutexLock lock(mutex);
            watching = std::move(source);
        }
        if (watching) watching->cancel();
        core::MutexLock lock(mutex);
        if (endpoint) endpoint->close();
    }

    // On the queue, when the listening socket is readable.
    void acceptOne() {
        if (stopped.load()) return;  // stop() follows on the queue
        int listenFd;
        {
            core::MutexLock lock(mutex);
            listenFd = endpoint->fd();
        }
        fileio::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
            // Out of descriptors: the socket stays readable, so it is left alone for a while
            // rather than spun on.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause();
            return;
        }
        auto cred = peerCredentials(fd.get());
        if (!cred || (options.privileged && cred->uid != 0)) return;
        std::shared_ptr<void> turn = takeTurn(cred->uid);
        if (!turn) return;  // over the bounds: closed at once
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

    void pause() {
        std::shared_ptr<dispatch::ReadSource> watching;
        {
            core::MutexLock lock(mutex);
            watching = std::move(source);
        }
        if (watching) watching->cancel();  // from its own call: returns at once
        std::weak_ptr<State> weak = weak_from_this();
        queue->dispatchAfter(kAcceptPause, [weak] {
            auto self = weak.lock();
            if (!self) return;
            core::MutexLock lock(self->mutex);
            self->watch();
        });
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
    l->state_->queue = dispatch::WorkQueue::create(serviceName);
    return l;
}

void XpcListener::setAcceptHandler(AcceptHandler handler) {
    core::MutexLock lock(state_->mutex);
    state_->handler = std::move(handler);
}

bool XpcListener::resume() {
    core::MutexLock lock(state_->mutex);
    if (state_->endpoint || state_->stopped.load()) return false;
    auto endpoint =
        ListeningEndpoint::open(ServiceKind::Xpc, serviceName_, options_.privileged, options_.scope);
    if (!endpoint) return false;
    state_->endpoint = std::move(*endpoint);
    state_->watch();
    return true;
}

size_t XpcListener::connectionCount() const {
    core::MutexLock lock(state_->countMutex);
    return state_->total;
}

void XpcListener::invalidate() {
    {
        core::MutexLock lock(state_->mutex);
        if (state_->stopped.exchange(true)) return;
        if (state_->endpoint) state_->endpoint->releaseName();
    }
    state_->queue->dispatch([state = state_] { state->stop(); });
}

XpcListener::~XpcListener() {
    invalidate();
    // Waits for the socket to close, unless called from the accept handler itself, where the
    // close follows once that call returns.
    state_->queue->dispatchSync([] {});
}

}  // namespace ravaviza::ipc
