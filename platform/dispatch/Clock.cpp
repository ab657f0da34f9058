#include "Clock.h"

namespace ravaviza::dispatch {

WallTime SystemClock::now() const {
    return std::chrono::system_clock::now();
}

MonoTime SystemClock::uptime() const {
    return std::chrono::steady_clock::now();
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace ravaviza::dispatch
