#include "ReadSource.h"

#include <poll.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "EventThread.h"
#include "Internal.h"
#include "platform/core/Mutex.h"

namespace ravaviza::dispatch {
namespace {

using detail::EventThread;

// What a watch shares with the event thread and its queued handler calls.
struct ReadCore : std::enable_shared_from_this<ReadCore> {
    ReadCore(int f, std::shared_ptr<WorkQueue> q, Task h)
        : fd(f), queue(std::move(q)), handler(std::make_shared<const Task>(std::move(h))) {}

    const int fd;
    std::atomic<bool> resumed{false};
    std::atomic<bool> cancelled{false};

    core::Mutex m;
    core::CondVar idle;
    std::shared_ptr<WorkQueue> queue GUARDED_BY(m);
    std::shared_ptr<const Task> handler GUARDED_BY(m);
    // A handler call runs on this thread; cancel() waits for it unless it is that thread.
    bool running GUARDED_BY(m) = false;
    std::thread::id runner GUARDED_BY(m);

    // A handler call is queued or running; set and cleared under m.
    bool pending GUARDED_BY(m) = false;

    // Touched under m, by the event thread and by a call that starts the next wait.
    std::optional<asio::posix::stream_descriptor> descriptor GUARDED_BY(m);
    // A wait is registered with the event thread.
    bool waiting GUARDED_BY(m) = false;

    bool readable() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Event thread: starts watching. Asio watches descriptors edge-triggered, so input already
    // there when the watch starts would raise no event: the level is checked once the wait is
    // registered.
    void arm() {
        {
            core::MutexLock lk(m);
            if (cancelled) return;
            asio::error_code ec;
            descriptor.emplace(EventThread::instance().context());
            descriptor->assign(fd, ec);
            if (ec) {
                descriptor.reset();
                detail::reportFault(detail::eventThreadName(), "cannot watch descriptor: " + ec.message());
                return;
            }
            wait();
        }
        if (readable()) ready();
    }

    // Either a wait is registered or a handler call is queued or running, never both: a wait
    // registered again while input is still there (the handler's queue busy) would end at once,
    // over and over, and spin the event thread. The call that finds nothing left to read starts
    // the next wait itself, from its own thread, so the event thread wakes only for input.
    void wait() REQUIRES(m) {
        waiting = true;
        descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this()](const asio::error_code& ec) {
                                   {
                                       core::MutexLock lk(self->m);
                                       self->waiting = false;
                                   }
                                   if (ec || self->cancelled) return;
                                   self->ready();
                               });
    }

    // One handler call on the queue unless one is queued or running already.
    void ready() {
        {
            core::MutexLock lk(m);
            if (cancelled || pending) return;
            pending = true;
        }
        submit();
    }

    void submit() {
        std::shared_ptr<WorkQueue> q;
        {
            core::MutexLock lk(m);
            q = queue;
            if (!q || cancelled) {
                pending = false;
                return;
            }
        }
        q->dispatch([self = shared_from_this()] { self->call(); });
    }

    // On the queue: the handler, then again while anything is left to read. The level is read
    // under the lock that an edge's ready() takes, so input arriving as the call ends is either
    // seen here or starts a call of its own.
    void call() {
        std::shared_ptr<const Task> h;
        {
            core::MutexLock lk(m);
            if (cancelled) {
                pending = false;
                return;
            }
            h = handler;
            running = true;
            runner = std::this_thread::get_id();
        }
        if (h) detail::runGuarded(*h);
        bool again = false;
        {
            core::MutexLock lk(m);
            running = false;
            runner = {};
            again = !cancelled && readable();
            pending = again;
            // Input arriving after the level was read makes the new wait end at once.
            if (!again && !cancelled && !waiting && descriptor) wait();
        }
        idle.notify_all();
        if (again) submit();
    }

    void cancel() {
        if (cancelled.exchange(true)) return;
        if (resumed) {
            auto release = [self = shared_from_this()] {
                core::MutexLock lk(self->m);
                if (!self->descriptor) return;
                self->descriptor->cancel();
                // The descriptor stays the caller's: release it from Asio without closing it.
                (void)self->descriptor->release();
                self->descriptor.reset();
            };
            if (EventThread::instance().isCurrent()) {
                release();
            } else {
                std::promise<void> done;
                auto released = done.get_future();
                EventThread::instance().post([release, &done] {
                    release();
                    done.set_value();
                });
                released.wait();
            }
        }
        std::shared_ptr<WorkQueue> q;
        std::shared_ptr<const Task> h;
        {
            core::MutexLock lk(m);
            idle.wait(lk, [this]() REQUIRES(m) { return !running || runner == std::this_thread::get_id(); });
            q = std::move(queue);
            h = std::move(handler);
        }
        // Released outside the lock: either may hold the last reference to something whose
        // destructor takes locks of its own.
    }
};

class ReadSourceImpl final : public ReadSource {
  public:
    explicit ReadSourceImpl(std::shared_ptr<ReadCore> core) : core_(std::move(core)) {}
    ~ReadSourceImpl() override { core_->cancel(); }

    void resume() override {
        if (core_->cancelled || core_->resumed.exchange(true)) return;
        EventThread::instance().post([core = core_] { core->arm(); });
    }
    void cancel() override { core_->cancel(); }
    bool isCancelled() const override { return core_->cancelled; }

  private:
    std::shared_ptr<ReadCore> core_;
};

}  // namespace

namespace {
std::atomic<const char*> eventThreadNameSlot{detail::kEventThreadName};
}  // namespace

void setEventThreadName(const char* name) {
    if (name && *name) eventThreadNameSlot.store(name);
}

const char* detail::eventThreadName() {
    return eventThreadNameSlot.load();
}

std::shared_ptr<ReadSource> ReadSource::create(int fd, std::shared_ptr<WorkQueue> queue, Task handler) {
    if (!queue) queue = WorkQueue::global();
    return std::make_shared<ReadSourceImpl>(
        std::make_shared<ReadCore>(fd, std::move(queue), std::move(handler)));
}

}  // namespace ravaviza::dispatch
