// A peer of the reply dispatcher that records every call it receives, vended under a real
// connection name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/Value.h"
#include "platform/ipc/NamedConnection.h"

namespace ravaviza::replytest {

struct Call {
    std::string selector;
    archive::Array args;
};

// A peer that records every call it receives, vended under a real connection name.
class RecordingPeer {
  public:
    RecordingPeer(const std::string& name, std::vector<std::string> selectors) {
        ipc::VendedObject o;
        for (const auto& s : selectors) {
            o.add(s, [this, s](const archive::Array& args) -> std::optional<archive::Value> {
                {
                    std::lock_guard lock(mutex_);
                    calls_.push_back({s, args});
                }
                changed_.notify_all();
                if (s.rfind("responseLive", 0) == 0) return archive::Value("live");
                return std::nullopt;
            });
        }
        connection_ = ipc::NamedConnection::vend(name, std::move(o));
    }
    bool vended() const { return connection_ != nullptr; }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::shared_ptr<ipc::NamedConnection> connection_;
};

}  // namespace ravaviza::replytest
