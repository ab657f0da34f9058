// The report service's watcher of the server configuration: one file event stream over .ZemConfig
// (3 s latency, changes from start on), run on the queue "com.velmora.zem.bus.file.monitor" for
// the life of the process. Each changed path is logged; a change of .ZemConfig makes the service
// re-read its server list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/fsevents/EventStream.h"

namespace ravaviza {

class ZemUIFileListener {
  public:
    static constexpr const char* kMonitorQueueLabel = "com.velmora.zem.bus.file.monitor";

    static ZemUIFileListener& sharedInstance();
    ZemUIFileListener();

    // Starts the stream once; returns at once. A stream that cannot start is logged.
    void startUIResourcesFileListen();
    // Stops the stream and waits for a batch already queued; a later start makes a new one.
    void stopUIResourcesFileListen();
    // One batch of changed paths, each on its own, in order.
    static void handleEvents(const std::vector<std::string>& paths);

  private:
    std::shared_ptr<dispatch::WorkQueue> monitorQueue_;
    core::Mutex mutex_;
    std::unique_ptr<fsevents::EventStream> stream_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza
