// Remembers the requests whose reply was refused for its length, each with the version of what the
// server had to say when it was asked (its command sequences): the same request is not sent again
// for that version, so a list over its limit is downloaded and logged once, not at every poll.
// After kAskAgainAfter skipped polls it is asked for once more, so a list that shrank without a new
// command is still seen.
//
// Given a file, the memory is read from it at construction and written to it (atomically, 0600)
// whenever a refusal is noted or forgotten, so a restart does not download and log the list again.
// The count of skipped polls is not kept: a restart starts it afresh.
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
    // A file larger than this, or with more entries, is not ours: it is ignored.
    static constexpr size_t kMaxFileBytes = 4096;
    static constexpr size_t kMaxEntries = 16;

    // Without a file the memory lasts as long as the object. A file that is missing, not a regular
    // file owned by this process's user, too large or not in the form written here gives an empty
    // memory.
    explicit RefusedReplies(std::string file = {});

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
    void load();
    void save() REQUIRES(mutex_);

    const std::string file_;
    core::Mutex mutex_;
    std::map<int32_t, Entry> refused_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::zem
