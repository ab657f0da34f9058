// The upgrade window's record of the user's actions (such as the press of "立即更新": category
// 50000, action 10072, no name), kept in memory on its own serial queue. It keeps the latest
// kMaxActions; nothing is sent anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/WorkQueue.h"

namespace ravaviza {

class ZemActionMonitor {
  public:
    static constexpr const char* kQueueLabel = "com.velmora.action.monitor.upgrade";
    static constexpr size_t kMaxActions = 20;

    struct Action {
        int64_t category = 0;
        int64_t action = 0;
        std::string name;
        bool operator==(const Action&) const = default;
    };

    static ZemActionMonitor& sharedInstance();
    ZemActionMonitor();

    // Records an action on the monitor's queue and returns at once.
    void addAction(Action action);
    // The actions recorded so far, oldest first (waits for the queue).
    std::vector<Action> actions();
    const std::shared_ptr<dispatch::WorkQueue>& queue() const { return queue_; }

  private:
    std::shared_ptr<dispatch::WorkQueue> queue_;
    std::vector<Action> actions_;  // used on queue_ only
};

}  // namespace ravaviza
