#include "EventStream.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/core/DeadlineFd.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/ReadSource.h"

namespace ravaviza::fsevents {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What happening to the watched name in its own folder counts as a change of the file.
constexpr uint32_t kPresenceEvents = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

uint32_t fileEvents(Changes changes) {
    return changes == Changes::Contents ? kPresenceEvents | kContentEvents : kPresenceEvents;
}

// What a folder that only stands in for a missing one on the way needs: the next folder appearing.
// Writes and other names there (a busy /run, the root of a test tree) must not wake the stream.
constexpr uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO;
// Every watch: the folder itself vanishing or moving.
constexpr uint32_t kWatchFlags = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Bounds the re-arming when folders keep appearing and vanishing under it.
constexpr int kMaxArmAttempts = 32;

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nearestExistingDirectory(std::string dir) {
    while (dir != "/" && !isDirectory(dir)) dir = parentOf(dir);
    return dir;
}

// The first component of dir below its ancestor.
std::string nextComponent(const std::string& ancestor, const std::string& dir) {
    std::string rest = ancestor == "/" ? dir.substr(1) : dir.substr(ancestor.size() + 1);
    return rest.substr(0, rest.find('/'));
}

std::string normalize(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string s = (ec ? std::filesystem::path(path) : p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// The inotify side: which folder each watched path is served by, and the batch being gathered.
// Used by one read at a time, on the stream's read queue.
class EventStream::Watcher {
  public:
    Watcher(const std::vector<std::string>& paths, Changes changes) : fileEvents_(fileEvents(changes)) {
        for (const std::string& p : paths) {
            Target t;
            t.path = p;
            t.dir = parentOf(p);
            t.name = p.substr(p.rfind('/') + 1);
            targets_.push_back(std::move(t));
        }
    }

    core::Result<void> open() {
        fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!fd_) return core::errnoError(errno, std::string("inotify: ") + std::strerror(errno));
        for (size_t i = 0; i < targets_.size(); ++i) {
            if (auto armed = arm(i); !armed) return core::prefixError(targets_[i].path + ": ", armed.error());
            targets_[i].existed = exists(targets_[i].path);
        }
        return {};
    }

    int fd() const { return fd_.get(); }

    void readEvents(SteadyTime now) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                process(*ev, now);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

    std::optional<SteadyTime> firstPending() const { return firstPending_; }

    std::vector<std::string> takeBatch() {
        std::vector<std::string> batch;
        batch.swap(pending_);
        pendingSet_.clear();
        firstPending_.reset();
        return batch;
    }

  private:
    struct Target {
        std::string path;
        std::string dir;
        std::string name;
        std::string watchedDir;  // dir, or its nearest existing ancestor while dir is missing
        int wd = -1;
        bool existed = false;
    };

    void detach(size_t i) {
        Target& t = targets_[i];
        if (t.wd < 0) return;
        auto it = users_.find(t.wd);
        if (it != users_.end()) {
            std::erase(it->second, i);
            if (it->second.empty()) {
                ::inotify_rm_watch(fd_.get(), t.wd);
                users_.erase(it);
            }
        }
        t.wd = -1;
    }

    // The events target i needs from the folder dir that serves it.
    uint32_t eventsFor(const Target& t, const std::string& dir) const {
        return dir == t.dir ? fileEvents_ : kAncestorEvents;
    }

    // inotify keeps one mask per folder, and one folder can be the parent of one watched file and
    // the nearest existing ancestor of another: the mask is what every target it serves needs.
    uint32_t maskFor(size_t i, const std::string& dir) const {
        uint32_t mask = kWatchFlags | eventsFor(targets_[i], dir);
        for (size_t j = 0; j < targets_.size(); ++j)
            if (j != i && targets_[j].wd >= 0 && targets_[j].watchedDir == dir)
                mask |= eventsFor(targets_[j], dir);
        return mask;
    }

    // Watches the target's folder, or its nearest existing ancestor while the folder is missing.
    core::Result<void> arm(size_t i) {
        Target& t = targets_[i];
        for (int attempt = 0; attempt < kMaxArmAttempts; ++attempt) {
            std::string dir = nearestExistingDirectory(t.dir);
            int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), maskFor(i, dir));
            if (wd < 0) {
                // Gone between the look and the watch: look again.
                if (errno == ENOENT || errno == ENOTDIR) continue;
                core::ErrorValue error =
                    core::errnoError(errno, std::string("cannot watch ") + dir + ": " + std::strerror(errno));
                detach(i);
                return error;
            }
            if (wd != t.wd) {
                detach(i);
                t.wd = wd;
                users_[wd].push_back(i);
            }
            t.watchedDir = dir;
            // A folder on the way may have appeared between the look and the watch.
            if (nearestExistingDirectory(t.dir) == dir) return {};
        }
        return core::textError("folders keep changing under " + t.dir);
    }

    // Re-arms after the folder structure changed; the file counts as changed when it appeared
    // or vanished with its folder (a tree moved into place, a folder moved away).
    void rearm(size_t i, SteadyTime now) {
        if (auto armed = arm(i); !armed)
            std::fprintf(stderr, "fsevents: %s\n", armed.error().failureReason.c_str());
        if (exists(targets_[i].path) != targets_[i].existed) note(i, now);
    }

    void note(size_t i, SteadyTime now) {
        Target& t = targets_[i];
        t.existed = exists(t.path);
        if (pendingSet_.insert(t.path).second) pending_.push_back(t.path);
        if (!firstPending_) firstPending_ = now;
    }

    void process(const inotify_event& ev, SteadyTime now) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost: every path may have changed.
            for (size_t i = 0; i < targets_.size(); ++i) {
                rearm(i, now);
                note(i, now);
            }
            return;
        }
        auto it = users_.find(ev.wd);
        if (it == users_.end()) return;
        std::vector<size_t> ids = it->second;
        if (ev.mask & IN_IGNORED) {
            // The kernel dropped the watch (its folder is gone); it must not be removed again.
            users_.erase(it);
            for (size_t i : ids) {
                targets_[i].wd = -1;
                rearm(i, now);
            }
            return;
        }
        std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
        for (size_t i : ids) {
            Target& t = targets_[i];
            if (t.wd != ev.wd) continue;
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                rearm(i, now);
            } else if (t.watchedDir == t.dir) {
                if (name == t.name && (ev.mask & fileEvents_)) note(i, now);
            } else if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && name == nextComponent(t.watchedDir, t.dir)) {
                rearm(i, now);
            }
        }
    }

    const uint32_t fileEvents_;
    std::vector<Target> targets_;
    std::map<int, std::vector<size_t>> users_;  // watch descriptor -> targets it serves
    std::vector<std::string> pending_;
    std::set<std::string> pendingSet_;
    std::optional<SteadyTime> firstPending_;
    fileio::UniqueFd fd_;
};

// One started run: the watcher, the batch timer and their watches on the event thread. Both
// watches call service() on the same serial queue, so the watcher is used by one call at a time.
struct EventStream::Run {
    Run(std::unique_ptr<Watcher> w, std::chrono::milliseconds l, std::shared_ptr<dispatch::WorkQueue> deliver,
        Callback cb)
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

    const std::unique_ptr<Watcher> watcher;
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
    auto watcher = std::make_unique<Watcher>(paths_, changes_);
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
