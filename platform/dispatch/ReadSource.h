// A descriptor watched for input on the process's event thread, like a dispatch read source: each
// time the descriptor is readable (or hung up, or in error) the handler runs on its queue, and the
// next call starts only once the handler has returned. So the handler never runs twice at once,
// reads at its own pace, and is called again while anything is left to read.
#pragma once

#include <memory>

#include "WorkQueue.h"

namespace ravaviza::dispatch {

class ReadSource {
  public:
    virtual ~ReadSource() = default;

    // Watches fd, which must be pollable (a socket, pipe, eventfd, signalfd, inotify descriptor,
    // pidfd...) and stays the caller's. Created suspended; resume() starts it. A null queue means
    // the global queue.
    static std::shared_ptr<ReadSource> create(int fd, std::shared_ptr<WorkQueue> queue, Task handler);

    virtual void resume() = 0;
    // Stops for good. Once it returns the descriptor is no longer watched and no handler call is
    // running or will start, so the caller may close the descriptor; called from the handler
    // itself, that call finishes. It waits for a running handler: call it without holding a lock
    // the handler takes. Dropping the last reference cancels.
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};

// Names the event thread of this copy of the dispatch layer ("dispatch.events" unless told): a
// shared library that carries a copy of its own names that copy's thread after itself. Takes
// effect when the thread starts, with the first timer or read source; `name` must be a literal.
void setEventThreadName(const char* name);

}  // namespace ravaviza::dispatch
