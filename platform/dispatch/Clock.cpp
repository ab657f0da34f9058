#include "Clock.h"

namespace ravaviza::dispatch {

WallTime SystemClock::now() const {
    return std::chrono::system_clock::now();
}

MonoTime SystemClock::uptime() const {
    return std::chrono::steady_clock::now();
}

Clock& Clock::system() {
    // Never destroyed: threads still running at exit read it.
    static auto* clock = new SystemClock;
    return *clock;
}

}  // namespace ravaviza::dispatch
