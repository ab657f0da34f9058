// A stop signal sent to the process comes to the main loop as a task, whichever thread is busy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/StopSignals.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::dispatch {
namespace {

using namespace std::chrono_literals;

// Before any thread of the test program exists, as a daemon's main does it.
const bool gBlocked = [] {
    blockStopSignals();
    return true;
}();

TEST(StopSignalWatcher, EachStopSignalRunsOnTheMainQueue) {
    ASSERT_TRUE(gBlocked);
    // A busy pool thread, started after the block, must not take the signal's default action.
    auto busy = WorkQueue::create("stop-signal-test.busy");
    busy->dispatch([] {});
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        std::vector<int> received;
        bool onMain = false;
        StopSignalWatcher watcher([&](int s) {
            received.push_back(s);
            onMain = WorkQueue::main()->isCurrent();
            MainLoop::shared().stop();
        });
        ASSERT_TRUE(watcher.watching());
        bool timedOut = false;
        auto bound = MainLoop::shared().addTimer(60s, 0s, [&] {
            timedOut = true;
            MainLoop::shared().stop();
        });
        ASSERT_EQ(::kill(::getpid(), signo), 0);
        MainLoop::shared().run();
        bound->cancel();
        EXPECT_FALSE(timedOut) << "no stop signal reached the main loop within 60 s";
        EXPECT_EQ(received, std::vector<int>{signo});
        EXPECT_TRUE(onMain);
    }
}

}  // namespace
}  // namespace ravaviza::dispatch
