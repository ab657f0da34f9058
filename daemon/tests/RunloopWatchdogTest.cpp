// The stalled-scheduler watchdog, driven by an injected clock, and its hook in the main loop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/logger/RotatingLogger.h"
#include "daemon/launch/ZemCoreLaunchService.h"
#include "daemon/scheduler/CommonTimerManager.h"
#include "daemon/store/ZemConfigManager.h"
#include "platform/dispatch/MainLoop.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

using common::LogCoreHelper;
using hollin::CommonTimerManager;
using hollin::ZemConfigManager;
using hollin::ZemCoreLaunchService;

using namespace std::chrono_literals;

namespace {

constexpr dispatch::WallTime kStart{std::chrono::seconds(1'000'000)};

// A scheduler on an injected clock whose state files lie in a temporary root.
class WatchdogFixture : public ::testing::Test {
  protected:
    void SetUp() override { config_ = std::make_unique<ZemConfigManager>(root_.file("config.archive")); }
    void TearDown() override {
        // The shared logger may still be writing into the temporary root.
        LogCoreHelper::sharedInstance().flush();
    }
    CommonTimerManager::Environment env(const dispatch::Clock& clock) {
        CommonTimerManager::Environment e;
        e.clock = &clock;
        e.config = config_.get();
        e.registerNotifications = false;
        return e;
    }
    testsupport::TempRoot root_{"rav-watchdog"};
    std::unique_ptr<ZemConfigManager> config_;
};

TEST_F(WatchdogFixture, RestartsTheTickOnlyAfterMoreThan600Seconds) {
    dispatch::ManualClock clock(kStart);
    CommonTimerManager scheduler(env(clock));
    scheduler.createCommonTimer();
    ASSERT_EQ(scheduler.timerGeneration(), 1);

    struct Step {
        std::chrono::duration<double> advance;
        int generation;
    } steps[] = {{599s, 1}, {1s, 1}, {500ms, 2}, {600s, 2}, {1ms, 3}};
    for (const auto& s : steps) {
        clock.advance(s.advance);
        scheduler.checkRunloopTimerIsRunning();
        EXPECT_EQ(scheduler.timerGeneration(), s.generation)
            << "at +" << dispatch::Seconds(clock.now() - kStart).count();
        EXPECT_TRUE(scheduler.hasLiveTimer());
    }
    EXPECT_EQ(scheduler.lastRunloopTime(), clock.uptime());
}

TEST_F(WatchdogFixture, SettingTheWallClockNeitherFakesNorHidesAStall) {
    dispatch::ManualClock clock(kStart);
    CommonTimerManager scheduler(env(clock));
    scheduler.createCommonTimer();
    struct Step {
        const char* what;
        std::function<void()> move;
        int generation;
    } steps[] = {
        {"wall clock a day ahead", [&] { clock.set(clock.now() + 24h); }, 1},
        {"wall clock a day back, then 601 s pass",
         [&] {
             clock.set(clock.now() - 48h);
             clock.advance(std::chrono::seconds(601));
         },
         2},
    };
    for (const auto& s : steps) {
        s.move();
        scheduler.checkRunloopTimerIsRunning();
        EXPECT_EQ(scheduler.timerGeneration(), s.generation) << s.what;
    }
}

TEST_F(WatchdogFixture, AFailedRestartIsSwallowedAndTheNextCheckRestarts) {
    dispatch::ManualClock clock(kStart);
    auto e = env(clock);
    std::atomic<int> restarts{0};
    e.beforeTimerRestart = [&] {
        if (restarts++ == 0) throw std::runtime_error("no thread to be had");
    };
    CommonTimerManager scheduler(e);
    scheduler.createCommonTimer();
    clock.advance(std::chrono::seconds(601));
    EXPECT_NO_THROW(scheduler.checkRunloopTimerIsRunning());
    EXPECT_FALSE(scheduler.hasLiveTimer());
    clock.advance(std::chrono::seconds(601));
    scheduler.checkRunloopTimerIsRunning();
    EXPECT_TRUE(scheduler.hasLiveTimer());
    EXPECT_EQ(scheduler.timerGeneration(), 2);
}

TEST_F(WatchdogFixture, ChecksRacingFromTwoThreadsLeaveOneLiveTimer) {
    dispatch::ManualClock clock(kStart);
    CommonTimerManager scheduler(env(clock));
    scheduler.createCommonTimer();
    for (int round = 0; round < 50; ++round) {
        clock.advance(std::chrono::seconds(601));
        std::thread a([&] { scheduler.checkRunloopTimerIsRunning(); });
        std::thread b([&] { scheduler.checkRunloopTimerIsRunning(); });
        a.join();
        b.join();
        EXPECT_TRUE(scheduler.hasLiveTimer());
    }
    EXPECT_GE(scheduler.timerGeneration(), 51);
}

TEST_F(WatchdogFixture, MainLoopRunsTheCheckBeforeWaiting) {
    dispatch::ManualClock clock(kStart);
    CommonTimerManager scheduler(env(clock));
    ZemCoreLaunchService service(&scheduler);
    service.createRunloopObserver();
    auto& loop = dispatch::MainLoop::shared();

    std::atomic<bool> stalled{false};
    dispatch::WorkQueue::main()->dispatch([&] {
        clock.advance(std::chrono::seconds(601));  // the loop checks before it waits next
        stalled = true;
    });
    std::promise<void> ran;
    std::thread loopThread([&] {
        loop.run();
        ran.set_value();
    });
    // The check after the stall restarts the tick and stamps the loop's time.
    EXPECT_TRUE(testsupport::eventually([&] {
        return stalled.load() && scheduler.lastRunloopTime() == clock.uptime();
    })) << "the loop went to wait without the check";
    loop.stop();
    if (ran.get_future().wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the main loop did not stop";
        loopThread.detach();
        return;
    }
    loopThread.join();
    EXPECT_EQ(scheduler.timerGeneration(), 1);
    EXPECT_EQ(scheduler.lastRunloopTime(), clock.uptime());
}

}  // namespace

}  // namespace ravaviza
