#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "platform/dispatch/Clock.h"

namespace ravaviza::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(platform_dispatch_Clock, SystemClockReadsTheWallClockAndTheSteadyClock) {
    const auto wall = std::chrono::system_clock::to_time_t(Clock::system().now());
    EXPECT_NEAR(static_cast<double>(wall), static_cast<double>(std::time(nullptr)), 2.0);
    const MonoTime before = std::chrono::steady_clock::now();
    const MonoTime reading = Clock::system().uptime();
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, std::chrono::steady_clock::now());
}

// Stored records keep seconds since 1970 as a floating-point number: a time read back from its
// stored form is the time stored, to the nanosecond the clocks count in.
TEST(platform_dispatch_Clock, StoredSecondsRoundTrip) {
    struct Case {
        double stored;
        WallTime time;
    } cases[] = {
        {0.0, WallTime{}},
        {1'700'000'000.0, WallTime(1'700'000'000s)},
        {1'700'000'000.5, WallTime(1'700'000'000s + 500ms)},
        {978'307'200.25, WallTime(978'307'200s + 250ms)},
        {-28'800.75, WallTime(-28'800s - 750ms)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secondsSince1970(c.time), c.stored) << c.stored;
        EXPECT_EQ(wallTimeFromSeconds(c.stored), c.time) << c.stored;
    }
    // A stored value of no exact nanosecond comes back to within one step of the double.
    const double odd = 1'796'860'800.123456;
    EXPECT_DOUBLE_EQ(secondsSince1970(wallTimeFromSeconds(odd)), odd);
}

TEST(platform_dispatch_Clock, ManualClockSetMovesTheWallClockAloneAndAdvanceMovesBoth) {
    ManualClock manual(WallTime(1000s));
    const MonoTime up = manual.uptime();
    EXPECT_EQ(manual.now(), WallTime(1000s));

    struct Step {
        const char* what;
        std::function<void()> move;
        WallTime wall;
        std::chrono::nanoseconds upBy;
    } steps[] = {
        {"a day and a half second", [&] { manual.advance(std::chrono::duration<double>(86400.5)); },
         WallTime(87400s + 500ms), 86400s + 500ms},
        {"one nanosecond", [&] { manual.advance(1ns); }, WallTime(87400s + 500ms + 1ns),
         86400s + 500ms + 1ns},
        {"wall clock set back", [&] { manual.set(WallTime(5s)); }, WallTime(5s), 86400s + 500ms + 1ns},
        {"then a minute", [&] { manual.advance(1min); }, WallTime(65s), 86460s + 500ms + 1ns},
    };
    for (const auto& s : steps) {
        s.move();
        EXPECT_EQ(manual.now(), s.wall) << s.what;
        EXPECT_EQ(manual.uptime() - up, s.upBy) << s.what;
    }
}

}  // namespace
}  // namespace ravaviza::dispatch
