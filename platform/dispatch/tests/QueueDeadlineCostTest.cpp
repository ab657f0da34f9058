// What a serial queue's deadlines cost its thread: a deadline set, moved or dropped from another
// thread wakes nobody; the thread wakes once, when a deadline is due.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "TestSupport.h"
#include "platform/dispatch/WorkQueue.h"
#include "tests/support/ThreadProbe.h"

namespace ravaviza::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace test;

using testsupport::threadVoluntarySwitches;

constexpr const char* kLabel = "dl.cost";

// The queue's thread started and idle: its first task has run and it has gone to sleep.
std::shared_ptr<WorkQueue> idleQueue() {
    auto queue = WorkQueue::create(kLabel);
    queue->dispatchSync([] {});
    std::atomic<bool> ran{false};
    queue->dispatch([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load() && threadVoluntarySwitches(kLabel) > 0; }));
    return queue;
}

TEST(QueueDeadlineCost, ATimerResumedAndSuspendedFromElsewhereWakesTheQueuesThreadNever) {
    auto queue = idleQueue();
    std::atomic<int> fired{0};
    // Far enough off never to come within the test, near enough for the queue to keep it.
    auto timer = TimerSource::create(queue, 300s, 300s, [&] { ++fired; });
    const long before = threadVoluntarySwitches(kLabel);
    ASSERT_GE(before, 0);
    // Each round gives a woken thread time to run and sleep again, so wakes cannot merge; a
    // thread left asleep makes the round wait the whole spell.
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        const long start = threadVoluntarySwitches(kLabel);
        timer->resume();
        eventually([&] { return threadVoluntarySwitches(kLabel) != start; }, 100ms);
        timer->suspend();
    }
    // Each resume used to wake the thread to wait for the new deadline instead.
    EXPECT_LE(threadVoluntarySwitches(kLabel) - before, 1) << "sleeps of the queue's thread";
    timer->cancel();
    EXPECT_EQ(fired.load(), 0);
}

TEST(QueueDeadlineCost, ADeadlineSetFromElsewhereWakesTheThreadOnlyWhenDueAndInOrder) {
    auto queue = idleQueue();
    constexpr int kDeadlines = 10;
    constexpr int kRounds = 5;
    long best = -1;
    for (int round = 0; round < kRounds && (best < 0 || best > 2 * kDeadlines); ++round) {
        const long before = threadVoluntarySwitches(kLabel);
        for (int i = 0; i < kDeadlines; ++i) {
            std::atomic<int> order{0}, first{0}, second{0};
            // Set later one first: the sooner one, set after, must still come first.
            queue->dispatchAfter(60ms, [&] { second = ++order; });
            queue->dispatchAfter(20ms, [&] { first = ++order; });
            ASSERT_TRUE(eventually([&] { return order.load() == 2; }));
            EXPECT_EQ(first.load(), 1);
            EXPECT_EQ(second.load(), 2);
        }
        const long sleeps = threadVoluntarySwitches(kLabel) - before;
        // Two deadlines a step, each a wake when due; the sets themselves cost nothing.
        if (best < 0 || sleeps < best) best = sleeps;
    }
    EXPECT_LE(best, 2 * kDeadlines + kDeadlines / 2)
        << "sleeps of the queue's thread for " << 2 * kDeadlines << " deadlines";
}

}  // namespace
}  // namespace ravaviza::dispatch
