// Serial queues (one thread each, started on demand) and concurrent queues (a small pool).
#include "WorkQueue.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Internal.h"
#include "MainLoop.h"
#include "platform/core/DeadlineFd.h"
#include "platform/core/Mutex.h"
#include "platform/core/Thread.h"

namespace ravaviza::dispatch {
namespace detail {

namespace {
thread_local CurrentQueue tlsCurrent;
// Longer than the longest gap between the daemon's periodic tasks (heartbeat each minute, policy,
// upgrade and memory checks each five minutes or so), so a queue that serves them keeps its
// thread instead of starting one per request; a waiting thread costs no wake-up meanwhile.
std::atomic<int64_t> idleTimeoutMs{600'000};
}  // namespace

const CurrentQueue& current() {
    return tlsCurrent;
}

namespace {
const char* currentLabelText() {
    return tlsCurrent.label ? tlsCurrent.label->c_str() : "";
}
}  // namespace

ScopedCurrent::ScopedCurrent(const void* id, const std::string* label) : saved_(tlsCurrent) {
    tlsCurrent = CurrentQueue{id, label};
}

ScopedCurrent::~ScopedCurrent() {
    tlsCurrent = saved_;
}

namespace {
core::Mutex faultMutex;
FaultHandler& faultHandlerSlot() {
    // Never destroyed: a fault may come from a thread still running while the process exits.
    static auto* handler = new FaultHandler;
    return *handler;
}

[[noreturn]] void defaultFault(const std::string& label, const std::string& what) noexcept {
    std::string line = "dispatch: work on \"" + label + "\" threw: " + what + "\n";
    // One write, no buffering: the process ends right after it.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(kFaultExitStatus);
}
}  // namespace

void reportFault(const std::string& label, const std::string& what) noexcept {
    FaultHandler handler;
    {
        core::MutexLock lk(faultMutex);
        handler = faultHandlerSlot();
    }
    if (!handler) defaultFault(label, what);
    try {
        handler(label, what);
    } catch (...) {
        // A handler that cannot report leaves the default's way out.
        defaultFault(label, what);
    }
}

void runGuarded(const Task& task) noexcept {
    try {
        if (task) task();
    } catch (const std::exception& e) {
        reportFault(currentLabelText(), e.what());
    } catch (...) {
        reportFault(currentLabelText(), "an exception of unknown type");
    }
}

void dispatchAndWait(WorkQueue& queue, Task task) {
    if (queue.isCurrent()) {
        if (task) task();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    queue.dispatch([done = std::move(done), task = std::move(task)]() mutable {
        try {
            if (task) task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

std::chrono::milliseconds idleThreadTimeout() {
    return std::chrono::milliseconds(idleTimeoutMs.load());
}

void setIdleThreadTimeout(std::chrono::milliseconds timeout) {
    idleTimeoutMs.store(timeout.count());
}

}  // namespace detail

void setFaultHandler(FaultHandler handler) {
    core::MutexLock lk(detail::faultMutex);
    detail::faultHandlerSlot() = std::move(handler);
}

namespace {

using detail::runGuarded;

using SteadyClock = std::chrono::steady_clock;

using Expiry = detail::DeadlineHost::Expiry;

struct Deadline {
    Task task;
    Expiry kind = Expiry::Work;
};
using Deadlines = std::map<std::pair<SteadyClock::time_point, uint64_t>, Deadline>;

// What an idle queue thread blocks on while it keeps the queue's deadlines: a timer descriptor
// armed for the earliest deadline, or for the end of the idle spell. Other threads move it sooner,
// or fire it for new work, without waking the thread for nothing: a deadline set or dropped from
// elsewhere costs no wake until it is due. Used under its queue's lock.
class DeadlineWait {
  public:
    // False when no descriptor is to be had: the queue then waits on its condition variable.
    bool make() {
        if (!fd_) {
            auto fd = std::make_unique<fileio::DeadlineFd>();
            if (fd->valid()) fd_ = std::move(fd);
        }
        return fd_ != nullptr;
    }
    bool made() const { return fd_ != nullptr; }
    bool polling() const { return polling_; }

    // Has the blocked thread look again at once (the queue closing), firing under the lock.
    void kick() { fire(claimKick()); }

    // A kick in two steps: under the lock, claims the blocked thread's wake and gives the
    // descriptor to fire (none when no thread is blocked, or one is woken already); the caller
    // fires it once it has let the lock go, so the woken thread does not find the lock still held
    // and sleep on it a second time. A thread that woke for another reason meanwhile and waits
    // again is woken once more for nothing.
    fileio::DeadlineFd* claimKick() {
        if (!polling_ || armedFor_ == SteadyClock::time_point{}) return nullptr;
        armedFor_ = SteadyClock::time_point{};
        return fd_.get();
    }
    static void fire(fileio::DeadlineFd* fd) {
        if (fd) fd->set(SteadyClock::time_point{});
    }

    // Moves the blocked thread's wake to `at` when that is sooner than the one it waits for.
    void armSooner(SteadyClock::time_point at) {
        if (!polling_ || at >= armedFor_) return;
        armedFor_ = at;
        fd_->set(at);
    }

    // After the deadline the blocked thread waits for is dropped: the next one, or the end of an
    // idle spell from now.
    void dropped(SteadyClock::time_point due, const Deadlines& left) {
        if (!polling_ || due != armedFor_) return;
        armedFor_ =
            left.empty() ? SteadyClock::now() + detail::idleThreadTimeout() : left.begin()->first.first;
        fd_->set(armedFor_);
    }

    // Blocks, with `m` let go, until the descriptor fires. True when an idle spell has passed.
    bool wait(core::Mutex& m, const Deadlines& deadlines) REQUIRES(m) {
        const SteadyClock::time_point idleEnd = SteadyClock::now() + detail::idleThreadTimeout();
        armedFor_ = deadlines.empty() ? idleEnd : deadlines.begin()->first.first;
        fd_->set(armedFor_);
        polling_ = true;
        pollfd watch{fd_->get(), POLLIN, 0};
        m.unlock();
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        m.lock();
        polling_ = false;
        // Left readable: the next wait arms it again first, and arming clears a passed
        // deadline, so reading it here would only cost a system call on every wake.
        return SteadyClock::now() >= idleEnd;
    }

  private:
    std::unique_ptr<fileio::DeadlineFd> fd_;
    bool polling_ = false;                // the thread is (about to be) blocked on fd_
    SteadyClock::time_point armedFor_{};  // when fd_ fires, while polling
};

// Moves the deadlines that are due to the end of the task list; with `handsOn`, the expiries that
// only hand work on go there instead, to be run in place. With `spare`, an emptied entry is kept
// there while it holds none, for the next deadline to take.
bool takeDueDeadlines(Deadlines& deadlines, std::deque<Task>& tasks, std::vector<Task>* handsOn = nullptr,
                      Deadlines::node_type* spare = nullptr) {
    if (deadlines.empty()) return false;
    bool moved = false;
    const auto now = SteadyClock::now();
    while (!deadlines.empty() && deadlines.begin()->first.first <= now) {
        auto node = deadlines.extract(deadlines.begin());
        Deadline& due = node.mapped();
        if (handsOn && due.kind == Expiry::HandsOn)
            handsOn->push_back(std::move(due.task));
        else
            tasks.push_back(std::move(due.task));
        if (spare && spare->empty()) *spare = std::move(node);
        moved = true;
    }
    return moved;
}

// Adds a deadline, in the spare entry when there is one: a timer that arms its next expiry as
// the last one is taken then costs no allocation.
void addDeadline(Deadlines& deadlines, Deadlines::node_type& spare, SteadyClock::time_point due,
                 uint64_t token, Deadline deadline) {
    if (spare.empty()) {
        deadlines.emplace(std::make_pair(due, token), std::move(deadline));
        return;
    }
    spare.key() = std::make_pair(due, token);
    spare.mapped() = std::move(deadline);
    deadlines.insert(std::move(spare));
}

// Drops the deadline of that token from a queue's state (serial or pool); its task is destroyed
// once the lock is let go.
template <typename State>
void dropDeadline(State& st, uint64_t token) {
    Task dropped;
    core::MutexLock lk(st.m);
    for (auto it = st.deadlines.begin(); it != st.deadlines.end(); ++it) {
        if (it->first.second != token) continue;
        const SteadyClock::time_point due = it->first.first;
        dropped = std::move(it->second.task);
        st.deadlines.erase(it);
        st.wait.dropped(due, st.deadlines);
        break;
    }
    lk.unlock();
}

// State shared by a serial queue and its thread, so that tasks still queued when the last
// reference to the queue goes are run before the thread ends.
struct SerialState {
    explicit SerialState(std::string l) : label(std::move(l)) {}
    core::Mutex m;
    core::CondVar cv;
    std::deque<Task> tasks GUARDED_BY(m);
    // Deadlines the queue's thread waits for itself, earliest first; each one's task joins
    // `tasks` once it is due. Keyed by (due, token) so equal deadlines keep their order.
    Deadlines deadlines GUARDED_BY(m);
    uint64_t nextToken GUARDED_BY(m) = 1;
    // Moves whenever an earlier deadline may have come, so the waiting thread looks again.
    uint64_t deadlineGeneration GUARDED_BY(m) = 0;
    bool closing GUARDED_BY(m) = false;
    bool busy GUARDED_BY(m) = false;
    // A caller of dispatchSync runs its task in place, as the queue's work, while the thread
    // (if any) waits: the queue was idle, so waking its thread would only add two wake-ups.
    bool syncInPlace GUARDED_BY(m) = false;
    bool threadWaitsForSync GUARDED_BY(m) = false;  // the thread found syncInPlace set and waits for its end
    bool threadRunning GUARDED_BY(m) = false;
    // The queue's thread while it runs; a thread that ends on its own detaches itself, so no
    // finished thread waits for a join that may never come (a queue that lives to the exit).
    std::thread thread GUARDED_BY(m);
    const std::string label;
    // The idle thread's wait, made before the first thread starts and kept for the queue's life;
    // without it (no descriptor to be had) the thread waits on `cv` alone.
    DeadlineWait wait GUARDED_BY(m);

    // The entry of the last deadline taken, for the next one (a repeating timer re-arms each time).
    Deadlines::node_type spareDeadline GUARDED_BY(m);

    bool takeDueDeadlines() REQUIRES(m) {
        return ravaviza::dispatch::takeDueDeadlines(deadlines, tasks, nullptr, &spareDeadline);
    }
};

void serialWorker(std::shared_ptr<SerialState> st) {
    detail::ScopedCurrent cur(st.get(), &st->label);
    core::MutexLock lk(st->m);
    for (;;) {
        if (st->syncInPlace) {
            // The caller running a task in place wakes this thread when it is done.
            st->threadWaitsForSync = true;
            st->cv.wait(lk, [&]() REQUIRES(st->m) { return !st->syncInPlace; });
            st->threadWaitsForSync = false;
            continue;
        }
        if (st->takeDueDeadlines()) continue;
        if (st->tasks.empty()) {
            if (st->closing) break;
            if (st->wait.made()) {
                // Given back after an idle spell with nothing to do.
                if (st->wait.wait(st->m, st->deadlines) && st->tasks.empty() && st->deadlines.empty()) break;
                continue;
            }
            if (!st->deadlines.empty()) {
                // One wait for both: new work or the earliest deadline, whichever comes first.
                const uint64_t seen = st->deadlineGeneration;
                // A copy: the deadline's entry may be dropped while the thread waits.
                const SteadyClock::time_point until = st->deadlines.begin()->first.first;
                st->cv.wait_until(lk, until, [&]() REQUIRES(st->m) {
                    return !st->tasks.empty() || st->closing || st->deadlineGeneration != seen;
                });
                continue;
            }
            // An idle serial queue gives its thread back; the next dispatch starts a new one.
            if (!st->cv.wait_for(lk, detail::idleThreadTimeout(), [&]() REQUIRES(st->m) {
                    return !st->tasks.empty() || st->closing || !st->deadlines.empty();
                })) {
                break;
            }
            continue;
        }
        Task task = std::move(st->tasks.front());
        st->tasks.pop_front();
        st->busy = true;
        lk.unlock();
        runGuarded(task);
        // Destroyed unlocked: the task may hold the last reference to this queue.
        task = nullptr;
        lk.lock();
        st->busy = false;
    }
    st->threadRunning = false;
    // Unless the queue's destructor took the thread to join it, the thread lets itself go.
    if (st->thread.get_id() == std::this_thread::get_id()) st->thread.detach();
    // Whatever deadline is left belongs to a closing queue; its tasks are dropped unlocked.
    auto dropped = std::move(st->deadlines);
    st->deadlines.clear();
    lk.unlock();
}

class SerialQueue final : public WorkQueue,
                          public detail::DeadlineHost,
                          public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(std::string label) : st_(std::make_shared<SerialState>(std::move(label))) {}

    ~SerialQueue() override {
        std::thread thread;
        bool join = false;
        {
            core::MutexLock lk(st_->m);
            st_->closing = true;
            st_->wait.kick();
            thread = std::move(st_->thread);
            // Joining waits only for a thread with nothing left to do; one still draining tasks,
            // or the thread running this destructor itself, is let go and ends on its own.
            join = thread.joinable() && thread.get_id() != std::this_thread::get_id() &&
                   (!st_->threadRunning || (!st_->busy && st_->tasks.empty()));
        }
        st_->cv.notify_all();
        if (!thread.joinable()) return;
        if (join) {
            thread.join();
        } else {
            thread.detach();
        }
    }

    const std::string& label() const override { return st_->label; }
    QueueAttr attr() const override { return QueueAttr::Serial; }

    void dispatch(Task task) override {
        // Once the task is queued it may run, and end its queue's owner, before this call
        // returns: the wake-up goes through a reference of this call's own.
        const std::shared_ptr<SerialState> st = st_;
        fileio::DeadlineFd* wake = nullptr;
        {
            core::MutexLock lk(st->m);
            st->tasks.push_back(std::move(task));
            ensureThreadLocked(st);
            wake = st->wait.claimKick();
        }
        DeadlineWait::fire(wake);
        st->cv.notify_one();
    }

    void dispatchSync(Task task) override {
        if (isCurrent() || !runInPlace(task)) detail::dispatchAndWait(*this, std::move(task));
    }

    void dispatchAfter(std::chrono::nanoseconds delay, Task task) override {
        detail::dispatchAfterDelay(shared_from_this(), delay, std::move(task));
    }

    bool isCurrent() const override { return detail::current().id == st_.get(); }

    bool runIfIdle(Task& task) override { return !isCurrent() && runInPlace(task); }

    uint64_t scheduleAt(TimePoint due, Task expiry, Expiry kind) override {
        // A thread waits for the deadline only as long as it would wait idle anyway; a longer
        // wait is the timer thread's, so a far deadline holds no thread.
        if (due - SteadyClock::now() > detail::idleThreadTimeout()) return 0;
        uint64_t token = 0;
        bool wake = true;
        {
            core::MutexLock lk(st_->m);
            if (st_->closing) return 0;
            token = st_->nextToken++;
            addDeadline(st_->deadlines, st_->spareDeadline, due, token, Deadline{std::move(expiry), kind});
            ++st_->deadlineGeneration;
            ensureThreadLocked(st_);
            if (!st_->threadRunning) {
                st_->deadlines.erase(std::make_pair(due, token));
                return 0;
            }
            if (st_->wait.made()) {
                // A thread blocked on its descriptor is not woken: the descriptor fires sooner.
                wake = false;
                st_->wait.armSooner(due);
            } else {
                // The queue's own thread needs no wake-up: it looks at the deadlines before it
                // waits. A task run in place by a dispatchSync is not on that thread, which must
                // look again.
                wake = !isCurrent() || st_->syncInPlace;
            }
        }
        if (wake) st_->cv.notify_one();
        return token;
    }

    void unschedule(uint64_t token) override {
        dropDeadline(*st_, token);
        // Without a descriptor, the waiting thread wakes at the dropped deadline, finds nothing
        // due and waits again: cheaper than waking it now.
    }

  private:
    // As a dispatch_sync does: when the queue is idle (no task running or queued) the task runs
    // on the calling thread as the queue's work, in order with it, and no thread is woken for
    // it. False, having run nothing, when the queue is not idle.
    bool runInPlace(Task& task) {
        const std::shared_ptr<SerialState> st = st_;
        {
            core::MutexLock lk(st->m);
            if (st->busy || st->syncInPlace || !st->tasks.empty() || st->closing) return false;
            st->busy = true;
            st->syncInPlace = true;
        }
        std::exception_ptr failure;
        {
            detail::ScopedCurrent cur(st.get(), &st->label);
            try {
                if (task) task();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        bool wake = false;
        {
            core::MutexLock lk(st->m);
            st->busy = false;
            st->syncInPlace = false;
            // Only a thread that saw the flag (woken by work that came meanwhile) is woken: a
            // thread left asleep finds everything as it was.
            wake = st->threadWaitsForSync;
        }
        if (wake) st->cv.notify_all();
        if (failure) std::rethrow_exception(failure);
        return true;
    }

    // Starts the queue's thread when none runs. The caller holds st->m, so the new thread
    // cannot reach its end (and detach itself) before it is stored.
    static void ensureThreadLocked(const std::shared_ptr<SerialState>& st) REQUIRES(st->m) {
        if (st->threadRunning) return;
        st->wait.make();
        try {
            st->thread = core::startThread(st->label, [st = st]() mutable { serialWorker(std::move(st)); });
            st->threadRunning = true;
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "dispatch: cannot start a thread for \"%s\": %s\n", st->label.c_str(),
                         e.what());
        }
    }

    std::shared_ptr<SerialState> st_;
};

constexpr int kMaxPoolThreads = 4;

// Where an idle pool thread waits, one per worker number. It belongs to the pool, not the thread,
// so a waker may signal it after letting the lock go even if the thread has ended meanwhile.
struct IdleWait {
    core::CondVar cv;
    bool woken = false;  // claimed by a waker; under the pool's lock
};

struct PoolState {
    PoolState(std::string l, int max)
        : label(std::move(l)), maxThreads(max), idleWaits(std::make_unique<IdleWait[]>(max)) {}
    core::Mutex m;
    std::deque<Task> tasks GUARDED_BY(m);
    int threads GUARDED_BY(m) = 0;
    unsigned slots GUARDED_BY(m) = 0;  // the worker numbers in use, one bit each
    int idle GUARDED_BY(m) = 0;        // threads in an idle wait, woken or not
    // The worker numbers of the idle threads not yet woken, the latest to go idle last. Work goes
    // to the thread that has waited least: its stack and caches are the warmest, and the threads
    // left waiting end after an idle spell instead of taking turns and staying on.
    std::vector<int> idleOrder GUARDED_BY(m);
    bool closing GUARDED_BY(m) = false;
    const std::string label;
    const int maxThreads;
    // Deadlines the pool keeps itself, earliest first, as a serial queue does. One idle thread,
    // the keeper, waits for them on `wait`; the other idle threads wait on `cv`.
    Deadlines deadlines GUARDED_BY(m);
    uint64_t nextToken GUARDED_BY(m) = 1;
    bool keeper GUARDED_BY(m) = false;
    DeadlineWait wait GUARDED_BY(m);
    const std::unique_ptr<IdleWait[]> idleWaits;  // by worker number

    // Claims the idle thread that has waited least; the caller signals the result, which may be
    // done once the lock is let go. Null when every idle thread is woken already.
    core::CondVar* claimIdle() REQUIRES(m) {
        if (idleOrder.empty()) return nullptr;
        IdleWait& w = idleWaits[idleOrder.back()];
        idleOrder.pop_back();
        w.woken = true;
        return &w.cv;
    }
};

void signal(core::CondVar* cv) {
    if (cv) cv->notify_one();
}

void poolWorker(std::shared_ptr<PoolState> st);

// Starts a pool thread. False when the system gives none.
bool startPoolThreadLocked(const std::shared_ptr<PoolState>& st) REQUIRES(st->m) {
    try {
        std::thread(poolWorker, st).detach();
        ++st->threads;
        return true;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "dispatch: cannot start a thread for \"%s\": %s\n", st->label.c_str(), e.what());
        return false;
    }
}

// Pool threads are detached: each holds the pool state and ends after a spell of idleness or
// once the queue is gone and drained, so nobody ever has to wait for one.
void poolWorker(std::shared_ptr<PoolState> st) {
    core::MutexLock lk(st->m);
    // Each worker is numbered by the lowest slot free ("global.default1" … "global.default4"),
    // so no two running threads of one pool share a name.
    int slot = 0;
    while (slot < st->maxThreads - 1 && (st->slots & (1u << slot))) ++slot;
    st->slots |= 1u << slot;
    core::nameThisThread(core::shortThreadName(st->label, core::kThreadNameMax - 1) + char('1' + slot));
    detail::ScopedCurrent cur(st.get(), &st->label);
    bool keeping = false;
    std::vector<Task> handsOn;
    bool ranHandsOn = false;
    for (;;) {
        const size_t queued = st->tasks.size();
        const bool moved = takeDueDeadlines(st->deadlines, st->tasks, &handsOn);
        // Each due task goes with a wake of an idle thread, as a dispatched one does, but for one
        // this thread takes next.
        size_t wakes = st->tasks.size() - queued;
        if (wakes > 0 && queued == 0 && handsOn.empty()) --wakes;
        for (; wakes > 0; --wakes) signal(st->claimIdle());
        if (!handsOn.empty()) {
            // Run in place, the keeper keeping its role: each only queues work and sets the next
            // deadline, which the descriptor takes without a wake.
            lk.unlock();
            for (Task& expiry : handsOn) runGuarded(expiry);
            handsOn.clear();
            lk.lock();
            ranHandsOn = true;
            continue;
        }
        // What those expiries queued went with a wake of an idle thread each: the keeper leaves
        // it to them, unless the pool closes. An expiry due meanwhile is the keeper's own.
        const bool leftToOthers = keeping && ranHandsOn && !moved && !st->closing &&
                                  st->tasks.size() <= static_cast<size_t>(st->idle);
        ranHandsOn = false;
        if (st->tasks.empty() || leftToOthers) {
            if (st->closing) break;
            if (!st->keeper && st->wait.made()) {
                st->keeper = true;
                keeping = true;
            }
            if (keeping) {
                if (st->wait.wait(st->m, st->deadlines) && st->tasks.empty() && st->deadlines.empty()) break;
                continue;
            }
            IdleWait& me = st->idleWaits[slot];
            me.woken = false;
            st->idleOrder.push_back(slot);
            ++st->idle;
            // Unwoken (its idle spell over), a thread takes only work no woken thread is coming for.
            bool woken = me.cv.wait_for(lk, detail::idleThreadTimeout(), [&]() REQUIRES(st->m) {
                const size_t coming = static_cast<size_t>(st->idle) - st->idleOrder.size();
                return me.woken || st->tasks.size() > coming || st->closing ||
                       (!st->keeper && !st->deadlines.empty());
            });
            --st->idle;
            if (!me.woken) std::erase(st->idleOrder, slot);
            me.woken = false;
            if (!woken) break;
            continue;
        }
        Task task = std::move(st->tasks.front());
        st->tasks.pop_front();
        if (keeping) {
            keeping = false;
            st->keeper = false;
        }
        // While this thread works, an idle thread keeps the deadlines, or a new one where none is
        // idle: a long task must not hold them past their time while the pool may still grow.
        core::CondVar* handOver = nullptr;
        if (!st->keeper && !st->deadlines.empty()) {
            if (st->idle > 0) {
                handOver = st->claimIdle();
            } else if (st->threads < st->maxThreads) {
                startPoolThreadLocked(st);
            }
        }
        lk.unlock();
        signal(handOver);
        runGuarded(task);
        task = nullptr;
        lk.lock();
    }
    if (keeping) st->keeper = false;
    st->slots &= ~(1u << slot);
    --st->threads;
    // The last thread of a closing pool drops whatever deadline is left, unlocked. A thread
    // that ends after an idle spell leaves the deadlines to the keeper.
    Deadlines dropped;
    if (st->closing && st->threads == 0) {
        dropped = std::move(st->deadlines);
        st->deadlines.clear();
    }
    lk.unlock();
}

class ConcurrentQueue final : public WorkQueue,
                              public detail::DeadlineHost,
                              public std::enable_shared_from_this<ConcurrentQueue> {
  public:
    ConcurrentQueue(std::string label, int maxThreads)
        : st_(std::make_shared<PoolState>(std::move(label), maxThreads)) {}

    ~ConcurrentQueue() override {
        std::vector<core::CondVar*> idle;
        {
            core::MutexLock lk(st_->m);
            st_->closing = true;
            st_->wait.kick();
            while (auto* cv = st_->claimIdle()) idle.push_back(cv);
        }
        for (auto* cv : idle) signal(cv);
    }

    const std::string& label() const override { return st_->label; }
    QueueAttr attr() const override { return QueueAttr::Concurrent; }

    void dispatch(Task task) override {
        // As for a serial queue: the task may end the queue's owner before this call returns.
        const auto st = st_;
        fileio::DeadlineFd* wake = nullptr;
        core::CondVar* idle = nullptr;
        {
            core::MutexLock lk(st->m);
            st->tasks.push_back(std::move(task));
            // A new thread only when the waiting ones cannot take every queued task.
            const size_t waiting = static_cast<size_t>(st->idle) + (st->wait.polling() ? 1 : 0);
            if (waiting < st->tasks.size() && st->threads < st->maxThreads) startPoolThreadLocked(st);
            // An idle thread takes it; the keeper only when no other waits.
            if (st->idle == 0) {
                wake = st->wait.claimKick();
            } else {
                idle = st->claimIdle();
            }
        }
        DeadlineWait::fire(wake);
        signal(idle);
    }

    // As in GCD, a synchronous task on a concurrent queue runs on the calling thread: it needs no
    // pool thread, so callers inside the pool cannot starve it.
    void dispatchSync(Task task) override {
        detail::ScopedCurrent cur(st_.get(), &st_->label);
        task();
    }

    void dispatchAfter(std::chrono::nanoseconds delay, Task task) override {
        detail::dispatchAfterDelay(shared_from_this(), delay, std::move(task));
    }

    bool isCurrent() const override { return detail::current().id == st_.get(); }

    uint64_t scheduleAt(TimePoint due, Task expiry, Expiry kind) override {
        // As for a serial queue: a far deadline is the timer thread's.
        if (due - SteadyClock::now() > detail::idleThreadTimeout()) return 0;
        const auto st = st_;
        uint64_t token = 0;
        core::CondVar* wake = nullptr;
        {
            core::MutexLock lk(st->m);
            if (st->closing || !st->wait.make()) return 0;
            token = st->nextToken++;
            st->deadlines.emplace(std::make_pair(due, token), Deadline{std::move(expiry), kind});
            if (st->keeper) {
                // The keeper is blocked on its descriptor: it fires sooner, nobody is woken.
                st->wait.armSooner(due);
            } else if (st->idle > 0) {
                wake = st->claimIdle();  // an idle thread becomes the keeper
            } else if (st->threads < st->maxThreads) {
                if (!startPoolThreadLocked(st)) {
                    st->deadlines.erase(std::make_pair(due, token));
                    return 0;
                }
            }
            // Otherwise every thread is busy: the first to finish keeps the deadline.
        }
        signal(wake);
        return token;
    }

    void unschedule(uint64_t token) override { dropDeadline(*st_, token); }

  private:
    std::shared_ptr<PoolState> st_;
};

}  // namespace

std::shared_ptr<WorkQueue> WorkQueue::create(const std::string& label, QueueAttr attr) {
    detail::prepareEventThread();
    if (attr == QueueAttr::Concurrent) return std::make_shared<ConcurrentQueue>(label, kMaxPoolThreads);
    return std::make_shared<SerialQueue>(label);
}

std::shared_ptr<WorkQueue> WorkQueue::main() {
    return MainLoop::shared().queue();
}

std::shared_ptr<WorkQueue> WorkQueue::global() {
    // Never destroyed: pool threads may still run when static objects are torn down at exit.
    static auto* queue = new std::shared_ptr<WorkQueue>(create("global.default", QueueAttr::Concurrent));
    return *queue;
}

std::string WorkQueue::currentLabel() {
    const auto& cur = detail::current();
    return cur.label ? *cur.label : std::string();
}

}  // namespace ravaviza::dispatch
