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

// State shared by a serial queue and its thread, so that tasks still queued when the last
// reference to the queue goes are run before the thread ends.
struct SerialState {
    explicit SerialState(std::string l) : label(std::move(l)) {}
    core::Mutex m;
    core::CondVar cv;
    std::deque<Task> tasks GUARDED_BY(m);
    // Deadlines the queue's thread waits for itself, earliest first; each one's task joins
    // `tasks` once it is due. Keyed by (due, token) so equal deadlines keep their order.
    std::map<std::pair<SteadyClock::time_point, uint64_t>, Task> deadlines GUARDED_BY(m);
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
    // What the idle thread blocks on: a timer descriptor armed for the earliest deadline, or for
    // the end of the idle spell. Another thread moves it sooner, or fires it for new work, without
    // waking the thread for nothing: a deadline set or dropped from elsewhere costs the thread no
    // wake until it is due. Made before the first thread starts and kept for the queue's life;
    // without one (no descriptor to be had) the thread waits on `cv` alone.
    std::unique_ptr<fileio::DeadlineFd> waitFd GUARDED_BY(m);
    bool polling GUARDED_BY(m) = false;              // the thread is (about to be) blocked on waitFd
    SteadyClock::time_point armedFor GUARDED_BY(m);  // when waitFd fires, while polling

    // Moves the deadlines that are due to the end of the task list.
    bool takeDueDeadlines() REQUIRES(m) {
        if (deadlines.empty()) return false;
        bool moved = false;
        const auto now = SteadyClock::now();
        while (!deadlines.empty() && deadlines.begin()->first.first <= now) {
            auto node = deadlines.extract(deadlines.begin());
            tasks.push_back(std::move(node.mapped()));
            moved = true;
        }
        return moved;
    }

    // Has the thread blocked on waitFd look again at once (new work, or the queue closing).
    void kickLocked() REQUIRES(m) { armSoonerLocked(SteadyClock::time_point{}); }

    // Moves the blocked thread's wake to `at` when that is sooner than the one it waits for.
    void armSoonerLocked(SteadyClock::time_point at) REQUIRES(m) {
        if (!polling || at >= armedFor) return;
        armedFor = at;
        waitFd->set(at);
    }

    // After the deadline the blocked thread waits for is dropped: the next one, or the end of an
    // idle spell from now.
    void rearmAfterDropLocked(SteadyClock::time_point dropped) REQUIRES(m) {
        if (!polling || dropped != armedFor) return;
        armedFor = deadlines.empty() ? SteadyClock::now() + detail::idleThreadTimeout()
                                     : deadlines.begin()->first.first;
        waitFd->set(armedFor);
    }

    // One wait on waitFd until it fires. False when an idle spell passed with nothing to do, so
    // the thread is given back.
    bool waitOnFd() REQUIRES(m) {
        const SteadyClock::time_point idleEnd = SteadyClock::now() + detail::idleThreadTimeout();
        armedFor = deadlines.empty() ? idleEnd : deadlines.begin()->first.first;
        waitFd->set(armedFor);
        polling = true;
        pollfd watch{waitFd->get(), POLLIN, 0};
        m.unlock();
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        m.lock();
        polling = false;
        waitFd->clear();
        return !(tasks.empty() && deadlines.empty() && SteadyClock::now() >= idleEnd);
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
            if (st->waitFd) {
                if (!st->waitOnFd()) break;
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
            st_->kickLocked();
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
        {
            core::MutexLock lk(st->m);
            st->tasks.push_back(std::move(task));
            ensureThreadLocked(st);
            st->kickLocked();
        }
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

    uint64_t scheduleAt(TimePoint due, Task expiry) override {
        // A thread waits for the deadline only as long as it would wait idle anyway; a longer
        // wait is the timer thread's, so a far deadline holds no thread.
        if (due - SteadyClock::now() > detail::idleThreadTimeout()) return 0;
        uint64_t token = 0;
        bool wake = true;
        {
            core::MutexLock lk(st_->m);
            if (st_->closing) return 0;
            token = st_->nextToken++;
            st_->deadlines.emplace(std::make_pair(due, token), std::move(expiry));
            ++st_->deadlineGeneration;
            ensureThreadLocked(st_);
            if (!st_->threadRunning) {
                st_->deadlines.erase(std::make_pair(due, token));
                return 0;
            }
            if (st_->waitFd) {
                // A thread blocked on its descriptor is not woken: the descriptor fires sooner.
                wake = false;
                st_->armSoonerLocked(due);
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
        Task dropped;
        {
            core::MutexLock lk(st_->m);
            for (auto it = st_->deadlines.begin(); it != st_->deadlines.end(); ++it) {
                if (it->first.second != token) continue;
                const SteadyClock::time_point due = it->first.first;
                dropped = std::move(it->second);
                st_->deadlines.erase(it);
                st_->rearmAfterDropLocked(due);
                break;
            }
        }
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
        if (!st->waitFd) {
            auto fd = std::make_unique<fileio::DeadlineFd>();
            if (fd->valid()) st->waitFd = std::move(fd);
        }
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

struct PoolState {
    PoolState(std::string l, int max) : label(std::move(l)), maxThreads(max) {}
    core::Mutex m;
    core::CondVar cv;
    std::deque<Task> tasks GUARDED_BY(m);
    int threads GUARDED_BY(m) = 0;
    unsigned slots GUARDED_BY(m) = 0;  // the worker numbers in use, one bit each
    int idle GUARDED_BY(m) = 0;
    bool closing GUARDED_BY(m) = false;
    const std::string label;
    const int maxThreads;
};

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
    for (;;) {
        if (st->tasks.empty()) {
            if (st->closing) break;
            ++st->idle;
            bool woken = st->cv.wait_for(lk, detail::idleThreadTimeout(),
                                         [&]() REQUIRES(st->m) { return !st->tasks.empty() || st->closing; });
            --st->idle;
            if (!woken) break;
            continue;
        }
        Task task = std::move(st->tasks.front());
        st->tasks.pop_front();
        lk.unlock();
        runGuarded(task);
        task = nullptr;
        lk.lock();
    }
    st->slots &= ~(1u << slot);
    --st->threads;
}

class ConcurrentQueue final : public WorkQueue, public std::enable_shared_from_this<ConcurrentQueue> {
  public:
    ConcurrentQueue(std::string label, int maxThreads)
        : st_(std::make_shared<PoolState>(std::move(label), maxThreads)) {}

    ~ConcurrentQueue() override {
        {
            core::MutexLock lk(st_->m);
            st_->closing = true;
        }
        st_->cv.notify_all();
    }

    const std::string& label() const override { return st_->label; }
    QueueAttr attr() const override { return QueueAttr::Concurrent; }

    void dispatch(Task task) override {
        // As for a serial queue: the task may end the queue's owner before this call returns.
        const auto st = st_;
        {
            core::MutexLock lk(st->m);
            st->tasks.push_back(std::move(task));
            // A new thread only when the waiting ones cannot take every queued task.
            if (static_cast<size_t>(st->idle) < st->tasks.size() && st->threads < st->maxThreads) {
                try {
                    std::thread(poolWorker, st).detach();
                    ++st->threads;
                } catch (const std::system_error& e) {
                    std::fprintf(stderr, "dispatch: cannot start a thread for \"%s\": %s\n",
                                 st->label.c_str(), e.what());
                }
            }
        }
        st->cv.notify_one();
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

  private:
    std::shared_ptr<PoolState> st_;
};

}  // namespace

std::shared_ptr<WorkQueue> WorkQueue::create(const std::string& label, QueueAttr attr) {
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
