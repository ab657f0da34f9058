#include "proto/RefusedReplies.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "platform/core/FileIO.h"

namespace ravaviza::zem {

namespace {

// A version is the command sequences as "type:seq;" items: digits, '-', ':' and ';' only.
bool versionText(const std::string& text) {
    return text.size() <= 512 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || c == ':' || c == ';' || c == '-';
           });
}

}  // namespace

RefusedReplies::RefusedReplies(std::string file) : file_(std::move(file)) {
    if (!file_.empty()) load();
}

// One line per action: "<action> <version>\n".
void RefusedReplies::load() {
    const auto bytes = fileio::readUserFile(file_, ::geteuid(), kMaxFileBytes);
    if (!bytes) return;
    std::map<int32_t, Entry> read;
    std::istringstream in(std::string(bytes->begin(), bytes->end()));
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos || space == 0 || space > 10) return;
        const std::string action = line.substr(0, space), version = line.substr(space + 1);
        if (!std::all_of(action.begin(), action.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !versionText(version) || read.size() >= kMaxEntries)
            return;
        const long number = std::stol(action);
        if (number > INT32_MAX) return;
        read[static_cast<int32_t>(number)] = Entry{version, 0};
    }
    core::MutexLock lock(mutex_);
    refused_ = std::move(read);
}

void RefusedReplies::save() {
    if (file_.empty()) return;
    std::string text;
    for (const auto& [action, entry] : refused_)
        if (versionText(entry.version)) text += std::to_string(action) + " " + entry.version + "\n";
    // A failed write leaves the memory in force for this run; the next change tries again.
    (void)fileio::writeFileAtomically(file_, text, 0600);
}

bool RefusedReplies::noteRefused(int32_t action, const std::string& version) {
    core::MutexLock lock(mutex_);
    auto [it, added] = refused_.try_emplace(action, Entry{version, 0});
    const bool fresh = added || it->second.version != version;
    it->second = Entry{version, 0};
    if (fresh) save();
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
    if (refused_.erase(action) != 0) save();
}

}  // namespace ravaviza::zem
