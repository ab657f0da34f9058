// Delayed dispatch and timer sources. A serial queue's own thread waits for the deadlines it
// serves that fall within its idle spell, so an expiry costs one wake-up; every other deadline
// waits on the process's event thread with Asio steady timers, which hands the expiry to its queue.
#include <algorithm>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdio>
#include <optional>

#include "EventThread.h"
#include "Internal.h"
#include "WorkQueue.h"
#include "platform/core/Mutex.h"

namespace ravaviza::dispatch {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What an armed timer source shares with the timer thread and the queued handler calls. The
// queue and the handler are dropped on cancel, which breaks any cycle through the handler.
struct TimerCore : std::enable_shared_from_this<TimerCore> {
    TimerCore(std::shared_ptr<WorkQueue> q, std::chrono::nanoseconds s, std::chrono::nanoseconds i, Task h)
        : start(s),
          interval(i),
          queue(std::move(q)),
          handler(std::make_shared<const Task>(std::move(h))),
          host(dynamic_cast<detail::DeadlineHost*>(queue.get())) {}

    const std::chrono::nanoseconds start;
    const std::chrono::nanoseconds interval;
    std::atomic<bool> resumed{false};
    std::atomic<bool> cancelled{false};

    core::Mutex m;
    std::shared_ptr<WorkQueue> queue GUARDED_BY(m);
    std::shared_ptr<const Task> handler GUARDED_BY(m);
    // The queue as a keeper of deadlines, when it is one; used only while `queue` is held.
    detail::DeadlineHost* const host;
    // A handler call is queued or running; expiries meanwhile merge into one more call after it.
    bool inFlight GUARDED_BY(m) = false;
    bool missed GUARDED_BY(m) = false;
    // The first deadline: every later one is a whole number of intervals after it.
    SteadyClock::time_point origin GUARDED_BY(m);
    std::chrono::nanoseconds manualOrigin GUARDED_BY(m){};
    // The next deadline not yet delivered; a resume never goes back before it.
    SteadyClock::time_point deadline GUARDED_BY(m);
    std::chrono::nanoseconds manualDeadline GUARDED_BY(m){};
    bool suspended GUARDED_BY(m) = false;
    bool expiredOnce GUARDED_BY(m) = false;
    // Moves with each suspend and resume: an expiry armed before it is stale and does nothing.
    uint64_t generation GUARDED_BY(m) = 0;
    uint64_t hostToken GUARDED_BY(m) = 0;     // the deadline the queue waits for
    std::optional<asio::steady_timer> timer;  // timer thread only
    // Some deadline went to the timer thread, which then holds an Asio timer to cancel.
    std::atomic<bool> onTimerThread{false};
    // Armed on the manual timeline instead (set once by resume()).
    std::atomic<bool> manual{false};
    detail::ManualToken manualToken;  // guarded by m

    // True when an expiry armed in generation `gen` may still act; the caller holds m.
    bool current(uint64_t gen) const REQUIRES(m) { return !cancelled && !suspended && gen == generation; }

    // Queues the expiry at the manual instant `due`; each expiry arms the next.
    void armManual(std::chrono::nanoseconds due, uint64_t gen) {
        core::MutexLock lk(m);
        if (!current(gen)) return;
        manualDeadline = due;
        manualToken = detail::manualSchedule(due, [self = shared_from_this(), due, gen] {
            {
                core::MutexLock lk(self->m);
                if (!self->current(gen)) return;
                self->expiredOnce = true;
                self->manualDeadline = due + self->interval;
            }
            self->fire();
            if (self->interval.count() > 0) self->armManual(due + self->interval, gen);
        });
    }

    // Waits for `due`: on the target queue's own thread where the queue takes it, else on the
    // timer thread. Either way one expiry at a time is pending.
    void armAt(SteadyClock::time_point due, uint64_t gen) {
        std::shared_ptr<WorkQueue> q;
        {
            core::MutexLock lk(m);
            if (!current(gen)) return;
            deadline = due;
            q = queue;
        }
        if (q && host) {
            core::MutexLock lk(m);
            // Checked again under the lock cancel() and suspend() take the token with.
            if (!current(gen)) return;
            hostToken = host->scheduleAt(
                due, [self = shared_from_this(), gen] { self->expired(gen); },
                detail::DeadlineHost::Expiry::HandsOn);
            if (hostToken != 0) return;
        }
        onTimerThread = true;
        detail::EventThread::instance().post([self = shared_from_this(), due, gen] {
            if (self->cancelled) return;
            if (!self->timer) self->timer.emplace(detail::EventThread::instance().context());
            // Setting the expiry ends a wait still pending from before a suspend.
            self->timer->expires_at(due);
            self->timer->async_wait([self, gen](const asio::error_code& ec) {
                if (!ec) self->expired(gen);
            });
        });
    }

    void expired(uint64_t gen) {
        SteadyClock::time_point next;
        {
            core::MutexLock lk(m);
            if (!current(gen)) return;
            expiredOnce = true;
            next = deadline + interval;
            deadline = next;
        }
        fire();
        if (interval.count() <= 0) return;
        // Keep the phase; deadlines already missed are skipped, not replayed in a burst.
        auto now = SteadyClock::now();
        if (next <= now) {
            auto behind = (now - next) / interval + 1;
            next += interval * behind;
        }
        armAt(next, gen);
    }

    // The first deadline of the phase at or after `now`.
    template <typename Point, typename Duration>
    Point nextInPhase(Point first, Point now) const {
        if (now <= first || interval.count() <= 0) return first;
        Duration late = now - first;
        auto steps = (late + interval - Duration(1)) / interval;
        return first + interval * steps;
    }

    void resume() {
        if (cancelled) return;
        if (!resumed.exchange(true)) {
            if (detail::manualTimeActive()) {
                manual = true;
                auto first = detail::manualNow() + start;
                {
                    core::MutexLock lk(m);
                    manualOrigin = first;
                }
                armManual(first, 0);
                return;
            }
            auto first = SteadyClock::now() + start;
            {
                core::MutexLock lk(m);
                origin = first;
            }
            armAt(first, 0);
            return;
        }
        uint64_t gen = 0;
        {
            core::MutexLock lk(m);
            if (!suspended) return;
            suspended = false;
            gen = ++generation;
            // A timer without an interval that has fired is done.
            if (interval.count() <= 0 && expiredOnce) return;
        }
        if (manual) {
            std::chrono::nanoseconds first, floor;
            {
                core::MutexLock lk(m);
                first = manualOrigin;
                floor = manualDeadline;
            }
            auto next =
                nextInPhase<std::chrono::nanoseconds, std::chrono::nanoseconds>(first, detail::manualNow());
            armManual(std::max(next, floor), gen);
            return;
        }
        SteadyClock::time_point first, floor;
        {
            core::MutexLock lk(m);
            first = origin;
            floor = deadline;
        }
        auto next = nextInPhase<SteadyClock::time_point, SteadyClock::duration>(first, SteadyClock::now());
        armAt(std::max(next, floor), gen);
    }

    void suspend() {
        if (cancelled || !resumed) return;
        detail::ManualToken token;
        uint64_t onQueue = 0;
        std::shared_ptr<WorkQueue> q;
        {
            core::MutexLock lk(m);
            if (suspended) return;
            suspended = true;
            ++generation;
            token = manualToken;
            manualToken = {};
            onQueue = hostToken;
            hostToken = 0;
            q = queue;
        }
        if (manual) {
            detail::manualCancel(token);
            return;
        }
        if (onQueue != 0) {
            if (q && host) host->unschedule(onQueue);
        }
        // A wait left on the timer thread ends as a stale expiry, or with the next arming.
    }

    void fire() {
        {
            core::MutexLock lk(m);
            if (inFlight) {
                missed = true;
                return;
            }
            inFlight = true;
        }
        submit();
    }

    // Called with inFlight set by the caller.
    void submit() {
        std::shared_ptr<WorkQueue> q;
        std::shared_ptr<const Task> h;
        {
            core::MutexLock lk(m);
            q = queue;
            h = handler;
            if (!q || !h) {
                inFlight = false;
                return;
            }
        }
        q->dispatch([self = shared_from_this(), h] {
            if (!self->cancelled) detail::runGuarded(*h);
            bool again = false;
            {
                core::MutexLock lk(self->m);
                again = self->missed && !self->cancelled;
                self->missed = false;
                self->inFlight = again;
            }
            if (again) self->submit();
        });
    }

    void cancel() {
        if (cancelled.exchange(true)) return;
        std::shared_ptr<WorkQueue> q;
        std::shared_ptr<const Task> h;
        {
            core::MutexLock lk(m);
            q = std::move(queue);
            h = std::move(handler);
        }
        detail::ManualToken token;
        uint64_t onQueue = 0;
        {
            core::MutexLock lk(m);
            token = manualToken;
            onQueue = hostToken;
            hostToken = 0;
        }
        if (manual) {
            detail::manualCancel(token);
            return;
        }
        if (onQueue != 0) {
            if (q && host) host->unschedule(onQueue);
        }
        if (onTimerThread) {
            detail::EventThread::instance().post([self = shared_from_this()] {
                if (self->timer) self->timer->cancel();
            });
        }
        // q and h are released here, outside the lock: either may hold the last reference to
        // something whose destructor takes locks of its own.
    }
};

class TimerSourceImpl final : public TimerSource {
  public:
    explicit TimerSourceImpl(std::shared_ptr<TimerCore> core) : core_(std::move(core)) {}
    ~TimerSourceImpl() override { core_->cancel(); }

    void resume() override { core_->resume(); }
    void suspend() override { core_->suspend(); }

    void cancel() override { core_->cancel(); }
    bool isCancelled() const override { return core_->cancelled; }

  private:
    std::shared_ptr<TimerCore> core_;
};

}  // namespace

namespace detail {

void prepareEventThread() noexcept {
    try {
        (void)EventThread::instance();
    } catch (...) {
        // Made again at the next use.
    }
}

void dispatchAfterDelay(std::shared_ptr<WorkQueue> queue, std::chrono::nanoseconds delay, Task task) {
    if (delay.count() <= 0) {
        queue->dispatch(std::move(task));
        return;
    }
    if (manualTimeActive()) {
        manualSchedule(manualNow() + delay, [queue = std::move(queue), task = std::move(task)]() mutable {
            queue->dispatch(std::move(task));
        });
        return;
    }
    auto deadline = SteadyClock::now() + delay;
    if (auto* host = dynamic_cast<DeadlineHost*>(queue.get())) {
        // The queue's task holds the queue until the deadline, as the timer thread's would.
        auto shared = std::make_shared<Task>(std::move(task));
        if (host->scheduleAt(
                deadline,
                [queue, shared] {
                    (void)queue;
                    (*shared)();
                },
                DeadlineHost::Expiry::Work) != 0) {
            return;
        }
        task = std::move(*shared);
    }
    detail::EventThread::instance().post(
        [queue = std::move(queue), deadline, task = std::move(task)]() mutable {
            auto timer =
                std::make_shared<asio::steady_timer>(detail::EventThread::instance().context(), deadline);
            timer->async_wait([timer, queue = std::move(queue),
                               task = std::move(task)](const asio::error_code& ec) mutable {
                if (!ec) queue->dispatch(std::move(task));
            });
        });
}

}  // namespace detail

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<WorkQueue> queue,
                                                 std::chrono::nanoseconds start,
                                                 std::chrono::nanoseconds interval, Task handler) {
    // Without a queue the handler goes to the global queue, as a dispatch source does.
    if (!queue) queue = WorkQueue::global();
    return std::make_shared<TimerSourceImpl>(
        std::make_shared<TimerCore>(std::move(queue), start, interval, std::move(handler)));
}

}  // namespace ravaviza::dispatch
