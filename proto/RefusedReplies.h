// Remembers the requests whose reply was refused for its length, each with the version of what the
// server had to say when it was asked (its command sequences): the same request is not sent again
// for that version, so a list over its limit is downloaded and logged once, not at every poll.
// After kAskAgainAfter skipped polls it is asked for once more, so a list that shrank without a new
// command is still seen.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/core/Mutex.h"

namespace ravaviza::zem {

class RefusedReplies {
  public:
    // A day of polls at the policy list's default interval.
    static constexpr uint32_t kAskAgainAfter = 288;

    static RefusedReplies& sharedInstance();

    // Remembers the refusal; true when it is new for this action and version (log it then).
    bool noteRefused(int32_t action, const std::string& version);
    // False while the last reply of the action was refused for this same version: skip the poll.
    bool shouldAsk(int32_t action, const std::string& version);
    // A reply of the action was accepted: nothing stays remembered for it.
    void noteAccepted(int32_t action);

  private:
    struct Entry {
        std::string version;
        uint32_t skipped = 0;
    };
    core::Mutex mutex_;
    std::map<int32_t, Entry> refused_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::zem
