// What a queue's deadlines cost its threads: a deadline set, moved or dropped from another thread
// wakes nobody; one thread of the queue wakes once, when a deadline is due, and the event thread
// has no part in it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/WorkQueue.h"
#include "tests/support/TestFiles.h"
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

// A task handed to a queue whose thread sleeps wakes it once: the thread is woken after the
// dispatching thread has let the queue's lock go, so it does not find the lock held and sleep on
// it a second time.
TEST(QueueDeadlineCost, ATaskHandedToAnIdleQueueWakesItsThreadOnce) {
    auto queue = idleQueue();
    std::atomic<int> ran{0};
    constexpr int kTasks = 50;
    constexpr int kRounds = 5;
    long best = -1;
    for (int round = 0; round < kRounds && (best < 0 || best > kTasks); ++round) {
        const long before = threadVoluntarySwitches(kLabel);
        for (int i = 0; i < kTasks; ++i) {
            const int start = ran.load();
            const long sleeps = threadVoluntarySwitches(kLabel);
            queue->dispatch([&] { ++ran; });
            // Ran, and asleep again before the next task comes.
            ASSERT_TRUE(eventually(
                [&] { return ran.load() == start + 1 && threadVoluntarySwitches(kLabel) > sleeps; }));
        }
        const long sleeps = threadVoluntarySwitches(kLabel) - before;
        if (best < 0 || sleeps < best) best = sleeps;
    }
    // Woken under the lock, the thread slept about once more for every second task.
    EXPECT_LE(best, kTasks + kTasks / 5) << "sleeps of the queue's thread for " << kTasks << " tasks";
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
            // Set later one first: the sooner one, set after, must still come first, unless this
            // thread was held up so long between the two that it is in fact due later.
            const auto setLate = std::chrono::steady_clock::now();
            queue->dispatchAfter(60ms, [&] { second = ++order; });
            const auto setSoon = std::chrono::steady_clock::now();
            queue->dispatchAfter(20ms, [&] { first = ++order; });
            // Each task stores its place after taking it: wait for the stores, not the count.
            ASSERT_TRUE(eventually([&] { return first.load() != 0 && second.load() != 0; }));
            if (setSoon + 20ms < setLate + 60ms) {
                EXPECT_EQ(first.load(), 1);
                EXPECT_EQ(second.load(), 2);
            }
        }
        const long sleeps = threadVoluntarySwitches(kLabel) - before;
        // Two deadlines a step, each a wake when due; the sets themselves cost nothing.
        if (best < 0 || sleeps < best) best = sleeps;
    }
    EXPECT_LE(best, 2 * kDeadlines + kDeadlines / 2)
        << "sleeps of the queue's thread for " << 2 * kDeadlines << " deadlines";
}

// A thread that never ran counts as never having slept.
long sleepsOf(const std::string& thread) {
    return std::max(threadVoluntarySwitches(thread), 0L);
}

long poolSleeps(const std::string& label = "cq.cost") {
    long sum = 0;
    for (const char* n : {"1", "2", "3", "4"}) sum += sleepsOf(label + n);
    return sum;
}

// Every running thread of the pool is asleep (state S in /proc), none running or about to.
bool poolAsleep(const std::string& label) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    bool asleep = true;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string stat =
            testsupport::readText(std::string("/proc/self/task/") + entry->d_name + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat.compare(open + 1, label.size(), label) == 0 && stat[close + 2] != 'S') asleep = false;
    }
    ::closedir(dir);
    return asleep;
}

// Starts every thread of a pool of four, each held until all four run; true once the last has
// gone idle. The count is shared with the tasks, which may still be leaving when this returns.
bool startEveryThread(WorkQueue& pool, const std::string& label) {
    auto started = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i)
        pool.dispatch([started] {
            ++*started;
            eventually([&] { return started->load() == 4; });
        });
    return eventually([&] { return started->load() == 4 && sleepsOf(label + "4") > 0; });
}

TEST(QueueDeadlineCost, APoolKeepsItsDeadlinesOnOneOfItsOwnThreads) {
    auto pool = WorkQueue::create("cq.cost", QueueAttr::Concurrent);
    std::atomic<int> ran{0};
    pool->dispatch([&] { ++ran; });
    ASSERT_TRUE(eventually([&] { return ran.load() == 1 && poolSleeps() > 0; }));

    // Set and dropped from here: no thread wakes.
    auto timer = TimerSource::create(pool, 300s, 300s, [&] { ++ran; });
    const long beforeTimer = poolSleeps() + sleepsOf("dispatch.events");
    for (int i = 0; i < 10; ++i) {
        const long start = poolSleeps();
        timer->resume();
        eventually([&] { return poolSleeps() != start; }, 100ms);
        timer->suspend();
    }
    EXPECT_LE(poolSleeps() + sleepsOf("dispatch.events") - beforeTimer, 1);
    timer->cancel();

    // Each deadline due wakes one pool thread, and the event thread not at all.
    constexpr int kDeadlines = 10;
    constexpr int kRounds = 5;
    long best = -1;
    long events = 0;
    for (int round = 0; round < kRounds && (best < 0 || best > kDeadlines); ++round) {
        const long before = poolSleeps();
        const long eventsBefore = sleepsOf("dispatch.events");
        for (int i = 0; i < kDeadlines; ++i) {
            const int start = ran.load();
            pool->dispatchAfter(20ms, [&] { ++ran; });
            ASSERT_TRUE(eventually([&] { return ran.load() == start + 1; }));
        }
        const long sleeps = poolSleeps() - before;
        if (best < 0 || sleeps < best) {
            best = sleeps;
            events = sleepsOf("dispatch.events") - eventsBefore;
        }
    }
    EXPECT_LE(best, kDeadlines + kDeadlines / 4)
        << "sleeps of the pool's threads for " << kDeadlines << " deadlines";
    EXPECT_EQ(events, 0) << "sleeps of the event thread";
}

// A repeating timer on a pool with threads to spare: each tick wakes the thread that keeps the
// deadlines, which hands the handler on and keeps the next deadline itself, and one thread for
// the handler; no third thread is woken to take over the deadlines.
TEST(QueueDeadlineCost, APoolsRepeatingTimerWakesTheKeeperAndOneThreadForItsHandler) {
    const std::string label = "cq.tick";
    auto pool = WorkQueue::create(label, QueueAttr::Concurrent);
    ASSERT_TRUE(startEveryThread(*pool, label));

    std::atomic<int> fired{0};
    auto timer = TimerSource::create(pool, 30ms, 30ms, [&] { ++fired; });
    timer->resume();
    ASSERT_TRUE(eventually([&] { return fired.load() >= 2; }));
    constexpr int kTicks = 20;
    constexpr int kRounds = 5;
    long best = -1;
    for (int round = 0; round < kRounds && (best < 0 || best > 2 * kTicks); ++round) {
        const int start = fired.load();
        const long before = poolSleeps(label);
        ASSERT_TRUE(eventually([&] { return fired.load() >= start + kTicks; }));
        const long sleeps = (poolSleeps(label) - before) * kTicks / (fired.load() - start);
        if (best < 0 || sleeps < best) best = sleeps;
    }
    timer->cancel();
    EXPECT_LE(best, 2 * kTicks + kTicks / 4) << "sleeps of the pool's threads for " << kTicks << " ticks";
}

// Work comes now and then to a pool whose threads all started once: it goes to the thread that
// went idle last, whose stack is still warm, and the threads left waiting end after their idle
// spell. Handed round in turn, each task woke the thread that had slept longest, and every thread
// stayed on.
TEST(QueueDeadlineCost, APoolGivesWorkToTheThreadIdleLeastAndLetsTheOthersEnd) {
    const std::string label = "cq.last";
    const auto savedTimeout = detail::idleThreadTimeout();
    detail::setIdleThreadTimeout(1s);
    auto pool = WorkQueue::create(label, QueueAttr::Concurrent);
    ASSERT_TRUE(startEveryThread(*pool, label));

    const auto running = [&] {
        int n = 0;
        for (const char* d : {"1", "2", "3", "4"}) n += threadVoluntarySwitches(label + d) >= 0 ? 1 : 0;
        return n;
    };
    std::map<pid_t, int> ranOn;
    int tasks = 0;
    const auto end = std::chrono::steady_clock::now() + kWait;
    // One task at a time, each once the thread that ran the last one sleeps again, until every
    // thread but one has ended (or the time runs out).
    while (running() > 1 && std::chrono::steady_clock::now() < end) {
        // Shared with the task, which outlives the test if it fails waiting for it.
        auto ran = std::make_shared<std::promise<std::pair<pid_t, long>>>();
        auto ranFuture = ran->get_future();
        pool->dispatch([ran] {
            rusage self{};
            ::getrusage(RUSAGE_THREAD, &self);
            ran->set_value({currentThreadId(), self.ru_nvcsw});
        });
        ASSERT_EQ(ranFuture.wait_for(kWait), std::future_status::ready) << "the task did not run";
        const auto done = ranFuture.get();
        const pid_t tid = done.first;
        const long sleeps = done.second;
        ++ranOn[tid];
        ++tasks;
        // The next task once that thread has slept again (a thread that has ended sleeps no more)
        // and no thread of the pool runs: one running would hold the lock, or be on its way to
        // the wait, and the task could find the order before that thread is back in it.
        ASSERT_TRUE(eventually([&] {
            std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 && std::stol(line.substr(24)) <= sleeps)
                    return false;
            return poolAsleep(label);
        }));
    }
    detail::setIdleThreadTimeout(savedTimeout);
    EXPECT_EQ(running(), 1) << "threads of the pool still running";
    int most = 0;
    for (const auto& [tid, n] : ranOn) most = std::max(most, n);
    // A thread that sleeps once more on the pool's lock before it waits may miss a task.
    EXPECT_GE(most * 10, tasks * 8) << most << " of " << tasks << " tasks on one thread, " << ranOn.size()
                                    << " threads in all";
}

TEST(QueueDeadlineCost, APoolsDeadlinesComeWhileItsThreadsAreBusy) {
    auto pool = WorkQueue::create("cq.busy", QueueAttr::Concurrent);
    Gate gate;
    std::atomic<int> order{0}, late{0}, soon{0}, blocked{0}, released{0};
    // Every thread of the pool held: the deadlines wait for the first to come free.
    for (int i = 0; i < 4; ++i)
        pool->dispatch([&] {
            ++blocked;
            gate.wait();
            ++released;
        });
    ASSERT_TRUE(eventually([&] { return blocked.load() == 4; }));
    pool->dispatchAfter(40ms, [&] { late = ++order; });
    pool->dispatchAfter(10ms, [&] { soon = ++order; });
    gate.open();
    // Both come once threads are free; two freed threads may run them at once, so their order
    // is not the pool's to keep.
    // Each task stores its place after taking it: wait for the stores, not the count.
    ASSERT_TRUE(eventually([&] { return soon.load() != 0 && late.load() != 0 && released.load() == 4; }));
    EXPECT_EQ(order.load(), 2);
}

}  // namespace
}  // namespace ravaviza::dispatch
