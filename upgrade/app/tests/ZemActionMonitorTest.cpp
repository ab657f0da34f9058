// The upgrade window's action record: actions kept in order on the monitor's queue, the latest
// twenty at most, from any thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/WorkQueue.h"
#include "upgrade/app/ZemActionMonitor.h"

namespace ravaviza {

TEST(ZemActionMonitor, KeepsTheLatestTwentyActionsInOrderOnItsQueue) {
    ZemActionMonitor monitor;
    EXPECT_EQ(monitor.queue()->label(), "com.velmora.action.monitor.upgrade");
    EXPECT_TRUE(monitor.actions().empty());
    monitor.addAction({50000, 10072, ""});
    EXPECT_EQ(monitor.actions(), (std::vector<ZemActionMonitor::Action>{{50000, 10072, ""}}));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&monitor, t] {
            for (int i = 0; i < 10; ++i) monitor.addAction({t, i, "t" + std::to_string(t)});
        });
    for (auto& thread : threads) thread.join();
    const auto kept = monitor.actions();
    ASSERT_EQ(kept.size(), ZemActionMonitor::kMaxActions);
    // Each thread's own actions stay in their order.
    for (int t = 0; t < 4; ++t) {
        int64_t last = -1;
        for (const auto& a : kept)
            if (a.category == t) {
                EXPECT_GT(a.action, last);
                last = a.action;
            }
    }
}

}  // namespace ravaviza
