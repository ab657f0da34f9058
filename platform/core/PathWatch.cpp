#include "PathWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ravaviza::fileio {

namespace {

// What happening to the watched name in its own folder counts as a change of the file.
constexpr uint32_t kPresenceEvents = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
constexpr uint32_t kContentEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// What a folder that only stands in for a missing one on the way needs: the next folder appearing.
// Writes and other names there (a busy /run, the root of a test tree) must not queue events.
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

}  // namespace

PathWatch::PathWatch(const std::vector<std::string>& paths, bool contents)
    : fileEvents_(contents ? kPresenceEvents | kContentEvents : kPresenceEvents) {
    for (const std::string& p : paths) {
        Target t;
        t.path = p;
        t.dir = parentOf(p);
        t.name = p.substr(p.rfind('/') + 1);
        targets_.push_back(std::move(t));
    }
}

core::Result<void> PathWatch::open() {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) return core::errnoError(errno, std::string("inotify: ") + std::strerror(errno));
    for (size_t i = 0; i < targets_.size(); ++i) {
        if (auto armed = arm(i); !armed) return core::prefixError(targets_[i].path + ": ", armed.error());
        targets_[i].existed = exists(targets_[i].path);
    }
    return {};
}

void PathWatch::readEvents(TimePoint now) {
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

std::vector<std::string> PathWatch::takeBatch() {
    std::vector<std::string> batch;
    batch.swap(pending_);
    pendingSet_.clear();
    firstPending_.reset();
    return batch;
}

void PathWatch::detach(size_t i) {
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

// The events target t needs from the folder dir that serves it.
uint32_t PathWatch::eventsFor(const Target& t, const std::string& dir) const {
    return dir == t.dir ? fileEvents_ : kAncestorEvents;
}

// inotify keeps one mask per folder, and one folder can be the parent of one watched file and
// the nearest existing ancestor of another: the mask is what every target it serves needs.
uint32_t PathWatch::maskFor(size_t i, const std::string& dir) const {
    uint32_t mask = kWatchFlags | eventsFor(targets_[i], dir);
    for (size_t j = 0; j < targets_.size(); ++j)
        if (j != i && targets_[j].wd >= 0 && targets_[j].watchedDir == dir)
            mask |= eventsFor(targets_[j], dir);
    return mask;
}

// Watches the target's folder, or its nearest existing ancestor while the folder is missing.
core::Result<void> PathWatch::arm(size_t i) {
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

// Re-arms after the folder structure changed. A file counts as changed when it appeared or
// vanished with its folder (a tree moved into place, a folder moved away); a whole folder's
// entries count as changed whenever the folder did.
void PathWatch::rearm(size_t i, TimePoint now) {
    if (auto armed = arm(i); !armed)
        std::fprintf(stderr, "inotify: %s\n", armed.error().failureReason.c_str());
    if (targets_[i].name.empty() || exists(targets_[i].path) != targets_[i].existed) note(i, now);
}

void PathWatch::note(size_t i, TimePoint now) {
    Target& t = targets_[i];
    t.existed = exists(t.path);
    if (pendingSet_.insert(t.path).second) pending_.push_back(t.path);
    if (!firstPending_) firstPending_ = now;
}

void PathWatch::process(const inotify_event& ev, TimePoint now) {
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
            if ((t.name.empty() || name == t.name) && (ev.mask & fileEvents_)) note(i, now);
        } else if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && name == nextComponent(t.watchedDir, t.dir)) {
            rearm(i, now);
        }
    }
}

}  // namespace ravaviza::fileio
