// A one-way door for tests: work that stands for a slow answer waits on it until the test opens it
// (or the bounded wait ends), so a test decides when the slow side ends instead of a fixed sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ravaviza::testsupport {

class Gate {
  public:
    void open() {
        {
            std::lock_guard lk(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // The limit only keeps a failing test from hanging; work held here must not end early on a
    // loaded machine, so the default stays far above any hold a test means.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace ravaviza::testsupport
