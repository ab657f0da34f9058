#include "EventStream.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/core/DeadlineFd.h"
#include "platform/core/Mutex.h"
#include "platform/core/PathWatch.h"
#include "platform/dispatch/ReadSource.h"

namespace ravaviza::fsevents {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string normalize(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string s = (ec ? std::filesystem::path(path) : p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// One started run: the watcher, the batch timer and their watches on the event thread. Both
// watches call service() on the same serial queue, so the watcher is used by one call at a time.
struct EventStream::Run {
    Run(std::unique_ptr<fileio::PathWatch> w, std::chrono::milliseconds l,
        std::shared_ptr<dispatch::WorkQueue> deliver, Callback cb)
        : watcher(std::move(w)), latency(l), deliverQueue(std::move(deliver)), callback(std::move(cb)) {}

    // Reads what inotify has, and hands the batch on once its window has passed since its first
    // change; until then the timer is set to that moment.
    void service() {
        batchTimer.clear();
        auto now = std::chrono::steady_clock::now();
        watcher->readEvents(now);
        std::optional<SteadyTime> first = watcher->firstPending();
        if (!first) return;
        if (now >= *first + latency) {
            deliverQueue->dispatch([active = active, callback = callback, batch = watcher->takeBatch()] {
                if (*active) callback(batch);
            });
            batchTimer.set(std::nullopt);
        } else {
            batchTimer.set(*first + latency);
        }
    }

    const std::unique_ptr<fileio::PathWatch> watcher;
    // The window ends in real time, as the changes' own times are taken.
    fileio::DeadlineFd batchTimer;
    const std::chrono::milliseconds latency;
    const std::shared_ptr<dispatch::WorkQueue> deliverQueue;
    const Callback callback;
    // Cleared by stop(): a batch already queued for delivery is then dropped.
    const std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<dispatch::ReadSource> eventWatch;
    std::shared_ptr<dispatch::ReadSource> timerWatch;
};

namespace {

// Where streams delivering to a concurrent queue read their events: one queue for all of them,
// so they share a thread while they have work and hold none otherwise.
std::shared_ptr<dispatch::WorkQueue> sharedReadQueue() {
    static const std::shared_ptr<dispatch::WorkQueue> queue = dispatch::WorkQueue::create("fsevents");
    return queue;
}

}  // namespace

EventStream::EventStream(std::vector<std::string> paths, std::chrono::milliseconds latency,
                         std::shared_ptr<dispatch::WorkQueue> queue, Callback callback, Changes changes)
    : latency_(latency), changes_(changes), queue_(std::move(queue)), callback_(std::move(callback)) {
    for (const std::string& p : paths) paths_.push_back(normalize(p));
}

EventStream::~EventStream() {
    stop();
}

core::Result<void> EventStream::start() {
    core::MutexLock lock(lifecycle_);
    if (run_) return {};
    if (!queue_) return core::textError("no queue");
    auto watcher = std::make_unique<fileio::PathWatch>(paths_, changes_ == Changes::Contents);
    if (auto opened = watcher->open(); !opened) return opened;
    auto run = std::make_shared<Run>(std::move(watcher), latency_, queue_, callback_);
    if (!run->batchTimer.valid())
        return core::errnoError(errno, std::string("timerfd: ") + std::strerror(errno));
    // The reads run in order on a serial queue: the stream's own, or the shared one.
    auto readQueue = queue_->attr() == dispatch::QueueAttr::Serial ? queue_ : sharedReadQueue();
    // The watches hold the run until stop() cancels them.
    run->eventWatch = dispatch::ReadSource::create(run->watcher->fd(), readQueue, [run] { run->service(); });
    run->timerWatch =
        dispatch::ReadSource::create(run->batchTimer.get(), readQueue, [run] { run->service(); });
    run->eventWatch->resume();
    run->timerWatch->resume();
    run_ = std::move(run);
    return {};
}

void EventStream::stop() {
    core::MutexLock lock(lifecycle_);
    if (!run_) return;
    std::shared_ptr<Run> run = std::move(run_);
    *run->active = false;
    // Once both are cancelled no read is running or will start, and they have let the run go:
    // its descriptors close with it here.
    run->eventWatch->cancel();
    run->timerWatch->cancel();
}

}  // namespace ravaviza::fsevents
