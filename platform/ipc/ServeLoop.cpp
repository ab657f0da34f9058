#include "ServeLoop.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>

#include "platform/core/Mutex.h"
#include "platform/dispatch/ReadSource.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::ipc {

namespace {

// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(200);
// How often held connections are looked at for a stalled request, an idle turn or a caller that
// hung up while waiting.
constexpr auto kCheckInterval = std::chrono::seconds(1);

void decrement(std::map<uid_t, size_t>& counts, uid_t uid) {
    auto it = counts.find(uid);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

size_t countOf(const std::map<uid_t, size_t>& counts, uid_t uid) {
    auto it = counts.find(uid);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

// What the loop holds. The watches on the event thread and the tasks on the loop's queue share
// it, so it outlives its ServeLoop until serving has ended. The members after `queue` are
// touched only by tasks on that queue, one at a time.
struct ServeLoop::Core : std::enable_shared_from_this<Core> {
    using Clock = std::chrono::steady_clock;
    struct Client {
        Client(fileio::UniqueFd f, PeerCredentials p, size_t maxBytes, std::shared_ptr<FrameBudget> budget)
            : fd(std::move(f)),
              peer(p),
              frames(maxBytes, std::move(budget), p.uid),
              lastActive(Clock::now()) {}
        fileio::UniqueFd fd;
        PeerCredentials peer;
        FrameAssembler frames;
        // Since when a request (or the rest of one) is awaited; unset when none is due.
        std::optional<Clock::time_point> waitingSince;
        Clock::time_point lastActive;
        // Watches fd while the client is served; cancelled before fd closes.
        std::shared_ptr<dispatch::ReadSource> source;
        bool drop = false;
    };
    struct Waiting {
        fileio::UniqueFd fd;
        PeerCredentials peer;
        Clock::time_point since;
    };

    Core(std::unique_ptr<ListeningEndpoint> e, Options o, Handler h)
        : endpoint(std::move(e)), options(o), handler(std::move(h)) {
        size_t perUser =
            options.maxHeldBytesPerUser ? options.maxHeldBytesPerUser : 2 * options.maxRequestBytes;
        size_t others = options.maxHeldBytesOthers ? options.maxHeldBytesOthers : 4 * options.maxRequestBytes;
        budget = std::make_shared<FrameBudget>(perUser, others);
        options.rootReserve = std::min(options.rootReserve, options.maxClients);
    }

    const std::unique_ptr<ListeningEndpoint> endpoint;
    Options options;
    const Handler handler;
    std::shared_ptr<FrameBudget> budget;
    std::atomic<bool> stopped{false};

    mutable core::Mutex mutex;
    core::CondVar idle;
    bool started GUARDED_BY(mutex) = false;
    // From start() until the teardown on the queue has finished.
    bool running GUARDED_BY(mutex) = false;
    std::shared_ptr<dispatch::WorkQueue> serving GUARDED_BY(mutex);
    std::shared_ptr<const void> keepAlive GUARDED_BY(mutex);
    Load load GUARDED_BY(mutex);

    std::shared_ptr<dispatch::WorkQueue> queue;
    bool tornDown = false;
    std::map<uint64_t, Client> clients;
    uint64_t nextClient = 0;
    std::deque<Waiting> waiting;
    std::map<uid_t, size_t> servedBy;
    std::map<uid_t, size_t> waitingBy;
    size_t servedOthers = 0;
    size_t waitingOthers = 0;
    std::shared_ptr<dispatch::ReadSource> listener;
    // Set while accepting pauses: the listener is not watched until it fires.
    std::shared_ptr<dispatch::TimerSource> acceptPause;
    // Runs only while something may come due, so an idle loop costs no wake-up.
    std::shared_ptr<dispatch::TimerSource> check;

    // A task for the queue that reaches this core while it still exists.
    template <typename Fn>
    dispatch::Task onQueue(Fn fn) {
        return [weak = weak_from_this(), fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        };
    }

    bool isCurrent() const REQUIRES(mutex) { return running && serving && serving->isCurrent(); }

    bool waitIdle(std::optional<std::chrono::duration<double>> limit) {
        core::MutexLock lock(mutex);
        if (isCurrent()) return false;
        auto done = [this]() REQUIRES(mutex) { return !running; };
        if (!limit) {
            idle.wait(lock, done);
            return true;
        }
        return idle.wait_for(lock, *limit, done);
    }

    void publishLoad() {
        Load now{clients.size(), waiting.size(), budget->held()};
        core::MutexLock lock(mutex);
        load = now;
    }

    void setUp(std::shared_ptr<dispatch::WorkQueue> q) {
        if (tornDown) return;  // stopped before it began
        queue = std::move(q);
        watchListener();
    }

    void watchListener() {
        listener = dispatch::ReadSource::create(endpoint->fd(), queue,
                                                onQueue([](Core& self) { self.onListenerReadable(); }));
        listener->resume();
    }

    void onListenerReadable() {
        if (stopped) return;
        auto now = Clock::now();
        acceptClients(now);
        settle(now);
    }

    void onClientReadable(uint64_t id) {
        if (stopped) return;
        auto it = clients.find(id);
        if (it == clients.end()) return;
        if (!serveClient(it->second)) it->second.drop = true;
        settle(Clock::now());
    }

    void onCheck() {
        if (stopped) return;
        auto now = Clock::now();
        // A client stalled inside a request goes, unless the rest has come meanwhile.
        for (auto& [id, c] : clients) {
            if (c.drop || !overdue(c, now)) continue;
            c.drop = !serveClient(c);
            if (stopped) return;
        }
        // Callers that hung up, or waited past any caller's patience, leave the line.
        std::vector<pollfd> fds;
        fds.reserve(waiting.size());
        for (const Waiting& w : waiting) fds.push_back({w.fd.get(), POLLRDHUP, 0});
        int r = fds.empty() ? 0 : ::poll(fds.data(), fds.size(), 0);
        for (size_t i = waiting.size(); i-- > 0;) {
            if (!((r > 0 && fds[i].revents != 0) || now - waiting[i].since > options.maxWait)) continue;
            uid_t uid = waiting[i].peer.uid;
            decrement(waitingBy, uid);
            if (uid != 0) --waitingOthers;
            waiting.erase(waiting.begin() + static_cast<long>(i));
        }
        settle(now);
    }

    // After each event: clients that must go leave, waiting connections take the turns free.
    void settle(Clock::time_point now) {
        if (stopped) return;
        removeDropped();
        admitWaiting(now);
        // Something comes due only while a connection waits for a turn or a request is awaited:
        // quiet persistent clients alone need no wake-up.
        bool due = !waiting.empty() || std::any_of(clients.begin(), clients.end(), [](const auto& entry) {
            return entry.second.waitingSince.has_value();
        });
        if (due && !check) {
            check = dispatch::TimerSource::create(queue, kCheckInterval, kCheckInterval,
                                                  onQueue([](Core& self) { self.onCheck(); }));
            check->resume();
        } else if (!due && check) {
            check->cancel();
            check.reset();
        }
        publishLoad();
    }

    // On the queue, after stop(): nothing is watched or held any more, and waiters learn it.
    void tearDown() {
        if (tornDown) return;
        tornDown = true;
        if (listener) listener->cancel();
        listener.reset();
        for (auto* timer : {&acceptPause, &check}) {
            if (*timer) (*timer)->cancel();
            timer->reset();
        }
        for (auto& [id, c] : clients) {
            if (c.source) c.source->cancel();
        }
        clients.clear();
        waiting.clear();
        servedBy.clear();
        waitingBy.clear();
        servedOthers = waitingOthers = 0;
        publishLoad();
        endpoint->close();
        std::shared_ptr<const void> kept;
        {
            core::MutexLock lock(mutex);
            running = false;
            kept = std::move(keepAlive);
        }
        idle.notify_all();
        // Released last: it may own the ServeLoop, whose destructor then finds nothing to wait for.
        kept.reset();
    }

    void removeDropped() {
        for (auto it = clients.begin(); it != clients.end();) {
            if (!it->second.drop) {
                ++it;
                continue;
            }
            // The watch ends before the descriptor closes with the client.
            if (it->second.source) it->second.source->cancel();
            uid_t uid = it->second.peer.uid;
            decrement(servedBy, uid);
            if (uid != 0) --servedOthers;
            it = clients.erase(it);
        }
    }

    void acceptClients(Clock::time_point now) {
        // A bounded number per call, so a flood of connections cannot keep the loop from serving.
        for (int n = 0; n < 256; ++n) {
            fileio::UniqueFd fd(::accept4(endpoint->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.valid()) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    pauseAccepting();
                return;
            }
            auto cred = peerCredentials(fd.get());
            // A root-only service refuses other users even if its socket file mode were widened.
            if (!cred || (endpoint->rootOnly() && cred->uid != 0)) continue;
            if (cred->uid != 0) {
                if (countOf(waitingBy, cred->uid) >= options.maxWaitingPerUser ||
                    waitingOthers >= options.maxWaiting) {
                    continue;  // this user has more than enough connections in line
                }
                ++waitingOthers;
            }
            ++waitingBy[cred->uid];
            waiting.push_back(Waiting{std::move(fd), *cred, now});
        }
    }

    // The connection that could not be taken stays queued on the listening socket: it is not
    // watched for a while, so the loop does not spin on it.
    void pauseAccepting() {
        listener->cancel();
        listener.reset();
        acceptPause = dispatch::TimerSource::create(queue, kAcceptBackoff, std::chrono::nanoseconds::zero(),
                                                    onQueue([](Core& self) {
                                                        if (self.stopped || self.tornDown) return;
                                                        self.watchListener();
                                                    }));
        acceptPause->resume();
    }

    bool admissible(uid_t uid) const {
        if (clients.size() >= options.maxClients) return false;
        if (uid == 0) return true;
        return countOf(servedBy, uid) < options.maxClientsPerUser &&
               servedOthers < options.maxClients - options.rootReserve;
    }

    // Closes the longest-idle persistent connection that stands in the way of uid; false when none.
    bool yieldIdleFor(uid_t uid, Clock::time_point now) {
        if (options.closeAfterReply) return false;  // one-request clients time out on their own
        // Whose turn may be given up: the same user's, or when all turns of the other users are
        // taken, any of theirs; root's only to root.
        bool othersFull = uid != 0 && servedOthers >= options.maxClients - options.rootReserve;
        bool full = clients.size() >= options.maxClients;
        Client* oldest = nullptr;
        for (auto& [id, c] : clients) {
            if (c.drop || c.frames.hasPartialFrame()) continue;
            bool mine = c.peer.uid == uid;
            bool candidate = mine || (othersFull && c.peer.uid != 0) || (full && uid == 0 && c.peer.uid != 0);
            if (!candidate) continue;
            if (now - c.lastActive < options.idleYield) continue;
            if (!oldest || c.lastActive < oldest->lastActive) oldest = &c;
        }
        if (!oldest) return false;
        oldest->drop = true;
        removeDropped();
        return true;
    }

    void admitWaiting(Clock::time_point now) {
        // In arrival order, each connection whose user still has a turn to take; the others keep
        // their place in line.
        for (size_t i = 0; i < waiting.size() && !stopped;) {
            uid_t uid = waiting[i].peer.uid;
            if (!admissible(uid) && !(yieldIdleFor(uid, now) && admissible(uid))) {
                ++i;
                continue;
            }
            Waiting w = std::move(waiting[i]);
            waiting.erase(waiting.begin() + static_cast<long>(i));
            decrement(waitingBy, uid);
            if (uid != 0) {
                --waitingOthers;
                ++servedOthers;
            }
            ++servedBy[uid];
            uint64_t id = nextClient++;
            Client& c = clients.try_emplace(id, std::move(w.fd), w.peer, options.maxRequestBytes, budget)
                            .first->second;
            // A one-request client must send its request within the frame time-out from now; a
            // persistent client may stay quiet between requests.
            if (options.closeAfterReply) c.waitingSince = now;
            // The request is often there already: serve it before watching for more.
            if (!serveClient(c)) {
                c.drop = true;
                removeDropped();
                continue;
            }
            c.source = dispatch::ReadSource::create(c.fd.get(), queue,
                                                    onQueue([id](Core& self) { self.onClientReadable(id); }));
            c.source->resume();
        }
    }

    bool overdue(const Client& client, Clock::time_point now) const {
        return client.waitingSince && now - *client.waitingSince > options.frameTimeout;
    }

    // False when the client must go.
    bool serveClient(Client& client) {
        std::vector<std::vector<uint8_t>> requests;
        if (client.frames.receive(client.fd.get(), requests) != FrameStatus::Ok) return false;
        auto now = Clock::now();
        if (!requests.empty() || client.frames.hasPartialFrame()) client.lastActive = now;
        for (std::vector<uint8_t>& request : requests) {
            std::optional<Reply> reply;
            try {
                reply = handler(request, client.peer);
            } catch (...) {
                return false;
            }
            if (!reply) return false;
            uint8_t trailer = reply->trailer.value_or(0);
            std::span<const uint8_t> parts[] = {reply->data, {&trailer, reply->trailer ? 1u : 0u}};
            if (writeFrameParts(client.fd.get(), parts, deadlineAfter(options.replyTimeout)) !=
                FrameStatus::Ok) {
                return false;
            }
            if (options.closeAfterReply) return false;
            if (stopped) return true;
            client.lastActive = Clock::now();
        }
        now = Clock::now();
        if (client.frames.hasPartialFrame()) {
            if (!client.waitingSince) client.waitingSince = now;
            return !overdue(client, now);
        }
        if (!options.closeAfterReply) client.waitingSince.reset();
        return !overdue(client, now);
    }
};

ServeLoop::ServeLoop(std::unique_ptr<ListeningEndpoint> endpoint, Options options, Handler handler)
    : core_(std::make_shared<Core>(std::move(endpoint), options, std::move(handler))) {}

ServeLoop::~ServeLoop() {
    stopAndWait();
}

bool ServeLoop::start(const std::string& label, std::shared_ptr<const void> keepAlive) {
    Core& c = *core_;
    core::MutexLock lock(c.mutex);
    if (c.started || c.stopped.load() || !c.endpoint) return false;
    c.started = true;
    c.running = true;
    c.serving = dispatch::WorkQueue::create(label, dispatch::QueueAttr::Serial);
    c.keepAlive = std::move(keepAlive);
    c.serving->dispatch([core = core_, queue = c.serving] { core->setUp(queue); });
    return true;
}

void ServeLoop::run(const std::string& label, std::shared_ptr<const void> keepAlive) {
    if (start(label, std::move(keepAlive))) core_->waitIdle(std::nullopt);
}

void ServeLoop::stop() {
    Core& c = *core_;
    c.stopped.store(true);
    if (c.endpoint) c.endpoint->releaseName();
    std::shared_ptr<dispatch::WorkQueue> queue;
    {
        core::MutexLock lock(c.mutex);
        if (c.running) queue = c.serving;
    }
    // After the request in hand, if any; a second stop() finds the teardown done.
    if (queue) queue->dispatch([core = core_] { core->tearDown(); });
}

void ServeLoop::stopAndWait() {
    stop();
    core_->waitIdle(std::nullopt);
}

bool ServeLoop::isStopped() const {
    return core_->stopped.load();
}

bool ServeLoop::isServingThread() const {
    core::MutexLock lock(core_->mutex);
    return core_->isCurrent();
}

bool ServeLoop::waitUntilIdle(std::chrono::duration<double> limit) {
    return core_->waitIdle(limit);
}

ServeLoop::Load ServeLoop::load() const {
    core::MutexLock lock(core_->mutex);
    return core_->load;
}

}  // namespace ravaviza::ipc
