// What file event streams cost in threads and what a stop leaves behind: streams are read on
// their queue, woken by the process's event thread, so none holds a thread while nothing changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Thread.h"
#include "platform/dispatch/Internal.h"
#include "platform/fsevents/EventStream.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::readText;

constexpr auto kLatency = 250ms;

std::map<std::string, int> threadNames() {
    std::map<std::string, int> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::string comm = readText(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!comm.empty()) ++names[comm];
    }
    return names;
}

int inotifyDescriptors() {
    return static_cast<int>(testsupport::descriptorsOf("anon_inode:inotify"));
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Batches per stream, gathered from the callbacks.
class Inbox {
  public:
    fsevents::Callback callbackFor(int stream) {
        return [this, stream](const std::vector<std::string>& paths) {
            std::lock_guard lock(mutex_);
            for (const auto& p : paths) seen_[stream].push_back(p);
        };
    }
    std::vector<std::string> of(int stream) {
        std::lock_guard lock(mutex_);
        return seen_[stream];
    }
    size_t total() {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [stream, paths] : seen_) n += paths.size();
        return n;
    }

  private:
    std::mutex mutex_;
    std::map<int, std::vector<std::string>> seen_;
};

class platform_fsevents_Threads : public ::testing::Test {
  protected:
    // Idle queue threads end at once, so a thread that is there is one that has work.
    void SetUp() override {
        saved_ = dispatch::detail::idleThreadTimeout();
        dispatch::detail::setIdleThreadTimeout(30ms);
    }
    void TearDown() override { dispatch::detail::setIdleThreadTimeout(saved_); }

    testsupport::TempFolder tmp_{"fsevents-threads"};
    std::string dir_ = tmp_.path();
    std::chrono::milliseconds saved_{};
};

// Streams delivering to a serial queue are read on it; those delivering to a concurrent queue
// share one reading queue. Either way, while nothing changes no thread waits for them, and each
// change still reaches its own stream.
TEST_F(platform_fsevents_Threads, IdleStreamsHoldNoThreadAndEachStillGetsItsChanges) {
    constexpr int kStreams = 8;
    const std::string label = "test.fsevents.serial";
    auto serial = dispatch::WorkQueue::create(label);
    Inbox inbox;
    std::vector<std::unique_ptr<fsevents::EventStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        auto queue = i % 2 == 0 ? serial : dispatch::WorkQueue::global();
        streams.push_back(std::make_unique<fsevents::EventStream>(
            std::vector<std::string>{dir_ + "/file" + std::to_string(i)}, kLatency, queue,
            inbox.callbackFor(i)));
        auto started = streams.back()->start();
        ASSERT_TRUE(started) << started.error().failureReason;
    }
    const std::string serialThread = core::shortThreadName(label);
    std::map<std::string, int> names;
    EXPECT_TRUE(eventually([&] {
        names = threadNames();
        return names.count("fsevents") == 0 && names.count(serialThread) == 0;
    })) << "waited for the streams' threads to go; saw "
        << ::testing::PrintToString(names);

    for (int i = 0; i < kStreams; ++i) writeFile(dir_ + "/file" + std::to_string(i), "changed");
    // A change slowed past the window on a loaded machine may come as a second batch: what
    // matters is that each stream hears of its own file, and only of it.
    for (int i = 0; i < kStreams; ++i) {
        const std::string own = dir_ + "/file" + std::to_string(i);
        EXPECT_TRUE(eventually([&] { return !inbox.of(i).empty(); })) << "no batch for stream " << i;
        for (const std::string& path : inbox.of(i)) EXPECT_EQ(path, own) << "stream " << i;
    }
    // A pool worker started from the reading thread carries its name until it names itself.
    EXPECT_TRUE(eventually([&] {
        names = threadNames();
        return names["fsevents"] <= 1;
    })) << "the reading queue is shared; saw "
        << ::testing::PrintToString(names);

    // Back to idle: the threads go again, and the streams are still there for the next change.
    EXPECT_TRUE(eventually([&] {
        names = threadNames();
        return names.count("fsevents") == 0 && names.count(serialThread) == 0;
    })) << "saw "
        << ::testing::PrintToString(names);
    const size_t heard = inbox.of(0).size();
    writeFile(dir_ + "/file0", "again");
    EXPECT_TRUE(eventually([&] { return inbox.of(0).size() > heard; })) << "nothing heard of a later change";
}

// A stop while the stream's queue is busy returns without waiting for the queue; the changes
// read or pending then are never delivered, and the inotify descriptor is closed.
TEST_F(platform_fsevents_Threads, StopWhileTheQueueIsBusyLeavesNothingBehind) {
    const int before = inotifyDescriptors();
    auto queue = dispatch::WorkQueue::create("test.fsevents.busy");
    Inbox inbox;
    const std::string path = dir_ + "/watched";
    auto stream = std::make_unique<fsevents::EventStream>(std::vector<std::string>{path}, 0ms, queue,
                                                          inbox.callbackFor(0));
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(inotifyDescriptors(), before + 1);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busy{false};
    queue->dispatch([&busy, released] {
        busy = true;
        released.wait_for(30s);
    });
    ASSERT_TRUE(eventually([&] { return busy.load(); }));
    writeFile(path, "changed while the queue is busy");

    auto stopped = std::async(std::launch::async, [&] { stream.reset(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited for the busy queue";
    release.set_value();
    stopped.wait();
    EXPECT_EQ(inotifyDescriptors(), before) << "the inotify descriptor outlived the stop";

    // Whatever the queue still held for the stream runs now, and must deliver nothing.
    queue->dispatchSync([] {});
    queue->dispatchSync([] {});
    EXPECT_EQ(inbox.total(), 0u);
}

}  // namespace
}  // namespace ravaviza
