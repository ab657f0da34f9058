// A file event stream over a list of file paths, on inotify: creation, modification, atomic
// replacement (rename over) and deletion of each watched file are reported as its full path,
// coalesced per latency window and delivered on a dispatch queue. Files that do not exist yet,
// even in folders that do not exist yet, are picked up when they appear.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::fsevents {

// The watched paths that changed in one window, each once, in the order of their first change.
using Callback = std::function<void(const std::vector<std::string>& paths)>;

// What counts as a change of a watched file.
enum class Changes {
    // Its appearing, vanishing or replacement, a write to it and a change of its attributes.
    Contents,
    // Only its appearing, vanishing or replacement: writes to other files of its folder never wake
    // the stream (a socket in /dev, say, beside device files that are written all the time).
    Presence,
};

class EventStream {
  public:
    // Relative paths are taken from the working folder. Only changes after start() are reported.
    EventStream(std::vector<std::string> paths, std::chrono::milliseconds latency,
                std::shared_ptr<dispatch::WorkQueue> queue, Callback callback,
                Changes changes = Changes::Contents);
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Sets up the watches and starts watching; fails with the reason when inotify cannot be used.
    // Starting a running stream does nothing. The inotify descriptor is watched on the process's
    // event thread and read on the stream's queue when that is serial (else on the shared serial
    // queue "fsevents"), so a stream holds no thread of its own.
    core::Result<void> start();
    // Stops watching. A batch not delivered yet is dropped, and no callback starts after stop()
    // returns (one already running on the queue finishes). May be called from the callback.
    void stop();

    const std::vector<std::string>& paths() const { return paths_; }

  private:
    struct Run;

    std::vector<std::string> paths_;
    std::chrono::milliseconds latency_;
    Changes changes_;
    std::shared_ptr<dispatch::WorkQueue> queue_;
    Callback callback_;
    core::Mutex lifecycle_;
    std::shared_ptr<Run> run_ GUARDED_BY(lifecycle_);  // while started
};

}  // namespace ravaviza::fsevents
