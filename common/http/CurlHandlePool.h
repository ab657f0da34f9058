// Idle libcurl easy handles kept for the next transfer. A handle keeps its cache of open
// connections across curl_easy_reset, so a kept-alive connection to the same server is used again
// instead of a new connect; a connection the server closed meanwhile is found dead and replaced
// within the next transfer.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <vector>

#include "platform/core/Mutex.h"

namespace ravaviza::common {

class CurlHandlePool {
  public:
    explicit CurlHandlePool(size_t maxIdle) : maxIdle_(maxIdle) {}
    ~CurlHandlePool() {
        for (CURL* h : idle_) curl_easy_cleanup(h);
    }
    CurlHandlePool(const CurlHandlePool&) = delete;
    CurlHandlePool& operator=(const CurlHandlePool&) = delete;

    // An idle handle with its options back at their defaults, else a new one (null if none can be made).
    CURL* take() {
        {
            core::MutexLock lock(mutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                curl_easy_reset(h);
                return h;
            }
        }
        return curl_easy_init();
    }
    // Keeps h for the next transfer, or ends it when maxIdle are kept already.
    void give(CURL* h) {
        {
            core::MutexLock lock(mutex_);
            if (idle_.size() < maxIdle_) {
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

  private:
    const size_t maxIdle_;
    core::Mutex mutex_;
    std::vector<CURL*> idle_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::common
