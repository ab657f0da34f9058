// Descriptors watched on the process's one event thread, their handlers run on their queues.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/ReadSource.h"

namespace ravaviza::dispatch {
namespace {

using namespace test;

// A bound far above what a loaded machine needs.
constexpr std::chrono::milliseconds kLong = std::chrono::seconds(60);

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            in.reset(fds[0]);
            out.reset(fds[1]);
        }
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    fileio::UniqueFd in, out;
};

// The handler takes one byte per call, on its own queue, and is called again while bytes are
// left: input that was there before a wait started is not missed.
TEST(ReadSource, CallsTheHandlerOnItsQueueWhileInputIsLeft) {
    Pipe pipe;
    auto queue = WorkQueue::create("test.read.one");
    std::atomic<int> bytes{0};
    std::atomic<bool> wrongQueue{false};
    auto source = ReadSource::create(pipe.in.get(), queue, [&] {
        if (!queue->isCurrent()) wrongQueue = true;
        char c;
        if (::read(pipe.in.get(), &c, 1) == 1) ++bytes;
    });
    pipe.write("abc");
    source->resume();
    EXPECT_TRUE(eventually([&] { return bytes.load() == 3; }, kLong)) << bytes.load() << " of 3 bytes read";
    pipe.write("de");
    EXPECT_TRUE(eventually([&] { return bytes.load() == 5; }, kLong)) << bytes.load() << " of 5 bytes read";
    source->cancel();
    EXPECT_FALSE(wrongQueue.load());
}

// A hang-up wakes the handler too (the reader then sees the end).
TEST(ReadSource, HangUpWakesTheHandler) {
    Pipe pipe;
    std::atomic<bool> ended{false};
    auto source = ReadSource::create(pipe.in.get(), nullptr, [&] {
        char c;
        if (::read(pipe.in.get(), &c, 1) == 0) ended = true;
    });
    source->resume();
    pipe.out.reset();
    EXPECT_TRUE(eventually([&] { return ended.load(); }, kLong)) << "no call for the hang-up";
}

// cancel() from another thread returns only once the running call has finished, and no call
// comes after it; the descriptor may then be closed.
TEST(ReadSource, CancelWaitsForTheRunningCallAndNoneComesAfter) {
    Pipe pipe;
    Gate entered, release;
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    auto queue = WorkQueue::create("test.read.cancel");
    auto source = ReadSource::create(pipe.in.get(), queue, [&] {
        ++calls;
        entered.open();
        release.wait(kLong);
        finished = true;
    });
    pipe.write("x");  // never read: the descriptor stays readable
    source->resume();
    ASSERT_TRUE(entered.wait(kLong));
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        source->cancel();
        cancelled = true;
    });
    // The canceller waits for the handler, which waits for the test.
    EXPECT_FALSE(eventually([&] { return cancelled.load(); }, 100ms));
    release.open();
    canceller.join();
    EXPECT_TRUE(finished.load());
    const int after = calls.load();
    pipe.write("y");
    // A call handed to the queue before the cancel would run before this; none may count.
    queue->dispatchSync([] {});
    EXPECT_EQ(calls.load(), after);
    pipe.in.reset();
}

// The handler may cancel its own source: that call finishes and is the last.
TEST(ReadSource, HandlerCancelsItsOwnSource) {
    Pipe pipe;
    std::atomic<int> calls{0};
    std::shared_ptr<ReadSource> source;
    std::promise<void> done;
    source = ReadSource::create(pipe.in.get(), WorkQueue::create("test.read.self"), [&] {
        if (++calls == 1) {
            source->cancel();
            done.set_value();
        }
    });
    pipe.write("x");
    source->resume();
    ASSERT_EQ(done.get_future().wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(source->isCancelled());
    EXPECT_EQ(calls.load(), 1);
}

// However many descriptors are watched, one thread waits for them, alongside the timers.
TEST(ReadSource, ManyDescriptorsShareTheOneEventThread) {
    constexpr int kPipes = 40;
    std::vector<Pipe> pipes(kPipes);
    std::atomic<int> read{0};
    std::vector<std::shared_ptr<ReadSource>> sources;
    const int before = processThreads();
    for (auto& p : pipes) {
        int fd = p.in.get();
        sources.push_back(ReadSource::create(fd, nullptr, [fd, &read] {
            char c;
            while (::read(fd, &c, 1) == 1) ++read;
        }));
        sources.back()->resume();
    }
    auto timer = TimerSource::create(nullptr, 0ms, 0ms, [] {});
    timer->resume();
    for (auto& p : pipes) p.write("ab");
    EXPECT_TRUE(eventually([&] { return read.load() == 2 * kPipes; }, kLong)) << read.load() << " bytes read";
    // A pool thread started from the event thread carries its name until it names itself.
    std::multiset<std::string> names;
    EXPECT_TRUE(eventually([&] { return (names = threadNames()).count("dispatch.events") == 1; }, kLong))
        << names.count("dispatch.events") << " threads named dispatch.events";
    // The pool's threads and the event thread, not a thread per descriptor.
    EXPECT_LT(processThreads() - before, 8) << processThreads() - before << " threads more than before";
    for (auto& s : sources) s->cancel();
}

}  // namespace
}  // namespace ravaviza::dispatch
