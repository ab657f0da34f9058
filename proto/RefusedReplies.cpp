#include "proto/RefusedReplies.h"

#include "platform/core/NoDestructor.h"

namespace ravaviza::zem {

RefusedReplies& RefusedReplies::sharedInstance() {
    static core::NoDestructor<RefusedReplies> instance;
    return *instance;
}

bool RefusedReplies::noteRefused(int32_t action, const std::string& version) {
    core::MutexLock lock(mutex_);
    auto [it, added] = refused_.try_emplace(action, Entry{version, 0});
    if (added) return true;
    const bool fresh = it->second.version != version;
    it->second = Entry{version, 0};
    return fresh;
}

bool RefusedReplies::shouldAsk(int32_t action, const std::string& version) {
    core::MutexLock lock(mutex_);
    auto it = refused_.find(action);
    if (it == refused_.end() || it->second.version != version) return true;
    if (++it->second.skipped < kAskAgainAfter) return false;
    it->second.skipped = 0;
    return true;
}

void RefusedReplies::noteAccepted(int32_t action) {
    core::MutexLock lock(mutex_);
    refused_.erase(action);
}

}  // namespace ravaviza::zem
