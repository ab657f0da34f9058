// Time sources. Time-driven code takes a Clock so tests can step a day in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ravaviza::dispatch {

// Wall time: for what is shown or stored. Monotonic time: for stall checks, watchdogs and elapsed
// time; it is never set back or forward with the wall clock, and only differences mean anything.
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
// A span in seconds where fractions matter (a log line's figure, a configured value).
using Seconds = std::chrono::duration<double>;

// The stored form of a wall time (archives, records, wire fields): seconds since 1 January 1970 UTC.
inline double secondsSince1970(WallTime t) {
    return Seconds(t.time_since_epoch()).count();
}
inline WallTime wallTimeFromSeconds(double secondsSince1970) {
    return WallTime(std::chrono::round<WallTime::duration>(Seconds(secondsSince1970)));
}

class Clock {
  public:
    virtual ~Clock() = default;
    virtual WallTime now() const = 0;
    virtual MonoTime uptime() const = 0;
    // The real clock, shared by the process.
    static Clock& system();
};

class SystemClock final : public Clock {
  public:
    WallTime now() const override;
    MonoTime uptime() const override;
};

// A clock that moves only when told to. set() moves the wall clock alone (as a change of the
// system time would); advance() moves both clocks.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
        : t_(start.time_since_epoch().count()) {}
    WallTime now() const override { return WallTime(WallTime::duration(t_.load())); }
    MonoTime uptime() const override { return MonoTime(MonoTime::duration(up_.load())); }
    void set(WallTime t) { t_.store(t.time_since_epoch().count()); }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        step(std::chrono::round<std::chrono::nanoseconds>(by));
    }

  private:
    void step(std::chrono::nanoseconds by) {
        t_.fetch_add(std::chrono::duration_cast<WallTime::duration>(by).count());
        up_.fetch_add(std::chrono::duration_cast<MonoTime::duration>(by).count());
    }

    std::atomic<WallTime::rep> t_;
    std::atomic<MonoTime::rep> up_{
        std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(1000)).count()};
};

}  // namespace ravaviza::dispatch
