// Changes of a list of paths through inotify, read without blocking: creation, modification,
// atomic replacement (rename over) and deletion of each file, even of files in folders that do not
// exist yet (the nearest existing folder on the way is watched for the next one to appear). A path
// ending in '/' stands for every entry of that folder. Nothing here waits: the owner reads what
// the kernel has queued when it likes, from a descriptor watch or at its own ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Result.h"
#include "UniqueFd.h"

struct inotify_event;

namespace ravaviza::fileio {

class PathWatch {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // With contents, a write to a watched file or a change of its attributes counts as a change;
    // without, only its appearing, vanishing or replacement does (writes to other files of its
    // folder then never queue an event).
    PathWatch(const std::vector<std::string>& paths, bool contents);
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    // Sets up the watches; fails with the reason when inotify cannot be used. Only changes after
    // it are reported.
    core::Result<void> open();
    // Readable while events are queued.
    int fd() const { return fd_.get(); }

    // Reads every queued event without blocking; `now` stamps the first change of a new batch.
    void readEvents(TimePoint now);
    // When the first change of the batch not yet taken was read.
    std::optional<TimePoint> firstPending() const { return firstPending_; }
    // The paths that changed since the last batch, each once, in the order of their first change.
    std::vector<std::string> takeBatch();

  private:
    struct Target {
        std::string path;
        std::string dir;
        std::string name;        // empty: every entry of dir
        std::string watchedDir;  // dir, or its nearest existing ancestor while dir is missing
        int wd = -1;
        bool existed = false;
    };

    void detach(size_t i);
    uint32_t eventsFor(const Target& t, const std::string& dir) const;
    uint32_t maskFor(size_t i, const std::string& dir) const;
    core::Result<void> arm(size_t i);
    void rearm(size_t i, TimePoint now);
    void note(size_t i, TimePoint now);
    void process(const inotify_event& ev, TimePoint now);

    const uint32_t fileEvents_;
    std::vector<Target> targets_;
    std::map<int, std::vector<size_t>> users_;  // watch descriptor -> targets it serves
    std::vector<std::string> pending_;
    std::set<std::string> pendingSet_;
    std::optional<TimePoint> firstPending_;
    UniqueFd fd_;
};

}  // namespace ravaviza::fileio
