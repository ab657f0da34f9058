#include "ZemActionMonitor.h"

namespace ravaviza {

ZemActionMonitor& ZemActionMonitor::sharedInstance() {
    static ZemActionMonitor* instance = new ZemActionMonitor();  // lives for the whole process
    return *instance;
}

ZemActionMonitor::ZemActionMonitor() : queue_(dispatch::WorkQueue::create(kQueueLabel)) {
    actions_.reserve(kMaxActions);
}

void ZemActionMonitor::addAction(Action action) {
    queue_->dispatch([this, action = std::move(action)]() mutable {
        if (actions_.size() == kMaxActions) actions_.erase(actions_.begin());
        actions_.push_back(std::move(action));
    });
}

std::vector<ZemActionMonitor::Action> ZemActionMonitor::actions() {
    std::vector<Action> copy;
    queue_->dispatchSync([&] { copy = actions_; });
    return copy;
}

}  // namespace ravaviza
