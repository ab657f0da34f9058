// A deadline as a descriptor: a timerfd on the monotonic clock (steady_clock's), readable once the
// deadline has passed, so that a descriptor watch waits for it beside other input. Real time
// always: nothing a test does to the dispatch layer's timeline moves it.
#pragma once

#include <sys/timerfd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "UniqueFd.h"

namespace ravaviza::fileio {

class DeadlineFd {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    DeadlineFd() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

    bool valid() const { return fd_.valid(); }
    int get() const { return fd_.get(); }

    // Readable from `at` on (at once when it has passed); nothing disarms it.
    void set(std::optional<TimePoint> at) {
        itimerspec when{};
        if (at) {
            // A zero value would disarm: a deadline at or before the clock's origin is 1 ns.
            const int64_t ns = std::max<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count(), 1);
            when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
    }

    // Takes a passed deadline, so the descriptor is no longer readable until the next one.
    void clear() {
        uint64_t expirations = 0;
        if (::read(fd_.get(), &expirations, sizeof expirations) < 0) {
            // Not passed yet: nothing to take.
        }
    }

  private:
    UniqueFd fd_;
};

}  // namespace ravaviza::fileio
