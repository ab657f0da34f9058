// What a watched descriptor costs the event thread: one wake for each time input comes, none to
// start the next wait once the handler has run, and no work while the handler's queue is busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "TestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/ReadSource.h"
#include "tests/support/ThreadProbe.h"

namespace ravaviza::dispatch {
namespace {

using namespace test;

using testsupport::threadVoluntarySwitches;

// A pipe watched by a read source whose handler counts the bytes it reads, one byte already
// through.
class ReadSourceCost : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        in.reset(fds[0]);
        out.reset(fds[1]);
        source = ReadSource::create(in.get(), queue, [this] {
            char c;
            while (::read(in.get(), &c, 1) == 1) ++bytes;
        });
        source->resume();
        ASSERT_EQ(::write(out.get(), "x", 1), 1);
        ASSERT_TRUE(eventually([&] { return bytes.load() == 1; }));
    }
    void TearDown() override {
        if (source) source->cancel();
    }

    fileio::UniqueFd in, out;
    std::shared_ptr<WorkQueue> queue = WorkQueue::create("test.read.cost");
    std::atomic<int> bytes{0};
    std::shared_ptr<ReadSource> source;
};

TEST_F(ReadSourceCost, EachInputWakesTheEventThreadOnce) {
    // One byte at a time, the next only once the handler has taken the last and returned. A
    // thread preempted while it holds a lock makes the other sleep once more, so on a busy machine
    // a round can cost more than its inputs: the best of a few rounds is compared.
    constexpr int kInputs = 20;
    constexpr int kRounds = 5;
    long best = -1;
    for (int round = 0; round < kRounds && (best < 0 || best > kInputs); ++round) {
        const long before = threadVoluntarySwitches("dispatch.events");
        ASSERT_GE(before, 0);
        const int start = bytes.load();
        for (int i = 1; i <= kInputs; ++i) {
            ASSERT_EQ(::write(out.get(), "x", 1), 1);
            ASSERT_TRUE(eventually([&] { return bytes.load() == start + i; }));
        }
        const long sleeps = threadVoluntarySwitches("dispatch.events") - before;
        if (best < 0 || sleeps < best) best = sleeps;
    }
    // A wake for each input; registering the next wait after each call would nearly double it.
    EXPECT_LE(best, kInputs + kInputs / 4)
        << best << " sleeps of the event thread for " << kInputs << " inputs";
}

// Input that waits for a busy queue leaves the event thread asleep: it hands the input on once and
// is woken again only by the next input after the handler has read this one.
TEST_F(ReadSourceCost, InputWaitingForABusyQueueLetsTheEventThreadSleep) {
    Gate busy;
    queue->dispatch([&] { busy.wait(); });
    const long before = threadVoluntarySwitches("dispatch.events");
    ASSERT_GE(before, 0);
    ASSERT_EQ(::write(out.get(), "x", 1), 1);
    // A thread that goes on waking for input nobody has read yet never sleeps again.
    EXPECT_TRUE(eventually([&] { return threadVoluntarySwitches("dispatch.events") > before; }))
        << "the event thread did not sleep while the input waited for the busy queue";
    busy.open();
    EXPECT_TRUE(eventually([&] { return bytes.load() == 2; }));

    // The wait the handler started again still hears the next input.
    ASSERT_EQ(::write(out.get(), "x", 1), 1);
    EXPECT_TRUE(eventually([&] { return bytes.load() == 3; }));
}

}  // namespace
}  // namespace ravaviza::dispatch
