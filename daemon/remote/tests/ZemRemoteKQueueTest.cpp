#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/remote/ZemRemoteKQueue.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThreadProbe.h"

namespace ravaviza {

using hollin::ZemRemoteKQueue;
using hollin::ZemRemoteKQueueProtocol;

namespace {

// Drains whatever socket the watcher watches now and records which one it was.
class ReadingDelegate : public ZemRemoteKQueueProtocol {
  public:
    void handleSocketEvent() override {
        ++entered;
        std::lock_guard lock(m);
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        threadName = name;
        const int fd = watcher ? watcher->fd() : -1;
        char buffer[256];
        if (fd >= 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) bytes += static_cast<size_t>(n);
        }
        seen.push_back(fd);
        if (dropWatcher) watcher.reset();  // the last owner lets go inside the call
        cv.notify_all();
    }
    bool handleEarlierSocketEvent(int fd) override {
        std::lock_guard lock(m);
        earlier.push_back(fd);
        if (serveEarlier) {
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) earlierBytes += static_cast<size_t>(n);
        }
        cv.notify_all();
        return serveEarlier;
    }
    bool waitFor(size_t events) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= events; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<ZemRemoteKQueue> watcher;
    std::vector<int> seen;
    std::vector<int> earlier;
    std::atomic<int> entered{0};
    std::string threadName;  // of the latest call
    size_t bytes = 0;
    size_t earlierBytes = 0;
    bool serveEarlier = true;
    bool dropWatcher = false;
};

struct Pair {
    int ours = -1, theirs = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
    ~Pair() {
        ::close(ours);
        ::close(theirs);
    }
    void send(const char* text) const { ASSERT_GT(::write(theirs, text, std::strlen(text)), 0); }
    size_t unread() const {
        char buffer[256];
        const ssize_t n = ::recv(ours, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
};

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        delegate = std::make_shared<ReadingDelegate>();
        delegate->watcher = ZemRemoteKQueue::initWithDelegate(delegate);
        ASSERT_NE(delegate->watcher, nullptr);
        watcher = delegate->watcher.get();
    }
    void TearDown() override {
        std::unique_ptr<ZemRemoteKQueue> w;
        {
            std::lock_guard lock(delegate->m);
            w = std::move(delegate->watcher);
        }
        w.reset();  // joins the loop outside the delegate's lock
    }
    std::shared_ptr<ReadingDelegate> delegate;
    ZemRemoteKQueue* watcher = nullptr;
};

TEST_F(WatcherTest, UnregisterWithoutSocketDoesNothing) {
    watcher->unregister();
    EXPECT_EQ(watcher->fd(), -1);
    EXPECT_FALSE(watcher->keepWatcherThreadRunning());
    EXPECT_FALSE(watcher->addSocketToQueue(-1));
}

TEST_F(WatcherTest, ReadableSocketCallsDelegateWhichDrainsIt) {
    Pair a;
    ASSERT_TRUE(watcher->addSocketToQueue(a.ours));
    EXPECT_TRUE(watcher->keepWatcherThreadRunning());
    a.send("hello");
    ASSERT_TRUE(delegate->waitFor(1));
    std::lock_guard lock(delegate->m);
    EXPECT_EQ(delegate->seen.front(), a.ours);
    EXPECT_EQ(delegate->bytes, 5u);
}

TEST_F(WatcherTest, EarlierSocketStaysWatchedAndEachIsServedWithoutSpinning) {
    for (bool serve : {true, false}) {
        SCOPED_TRACE(serve ? "the delegate reads the earlier socket" : "the watcher drains it");
        {
            std::lock_guard lock(delegate->m);
            delegate->serveEarlier = serve;
            delegate->seen.clear();
            delegate->earlier.clear();
            delegate->bytes = delegate->earlierBytes = 0;
        }
        Pair a, b;
        ASSERT_TRUE(watcher->addSocketToQueue(a.ours));
        ASSERT_TRUE(watcher->addSocketToQueue(b.ours));
        EXPECT_EQ(watcher->fd(), b.ours);
        a.send("old");
        {
            std::unique_lock lock(delegate->m);
            ASSERT_TRUE(delegate->cv.wait_for(lock, std::chrono::seconds(20), [&] {
                return !delegate->earlier.empty();
            })) << "waited for the earlier socket's event";
        }
        // Data on the earlier socket is taken, so it does not keep the loop awake.
        ASSERT_TRUE(testsupport::eventually([&] { return a.unread() == 0; }))
            << "waited for the earlier socket's data to be read";
        b.send("new");
        ASSERT_TRUE(delegate->waitFor(1));
        {
            std::lock_guard lock(delegate->m);
            for (int fd : delegate->seen) EXPECT_EQ(fd, b.ours);
            for (int fd : delegate->earlier) EXPECT_EQ(fd, a.ours);
            EXPECT_LE(delegate->earlier.size(), 2u) << "the earlier socket was served once, not spun on";
            EXPECT_EQ(delegate->bytes, 3u);
            EXPECT_EQ(delegate->earlierBytes, serve ? 3u : 0u);
        }
        watcher->unregister();
    }
}

TEST_F(WatcherTest, EventRecordCarriesItsSixFields) {
    int word = 0;
    const auto e = ZemRemoteKQueue::createEventWithIndentity(
        7, ZemRemoteKQueue::kFilterRead, ZemRemoteKQueue::kFlagAdd | ZemRemoteKQueue::kFlagEnable, 3, 9,
        &word);
    EXPECT_EQ(e.ident, 7u);
    EXPECT_EQ(e.filter, ZemRemoteKQueue::kFilterRead);
    EXPECT_EQ(e.flags, ZemRemoteKQueue::kFlagAdd | ZemRemoteKQueue::kFlagEnable);
    EXPECT_EQ(e.fflags, 3u);
    EXPECT_EQ(e.data, 9);
    EXPECT_EQ(e.udata, &word);
}

TEST_F(WatcherTest, UnregisterStopsAndAddingAgainResumes) {
    Pair a;
    ASSERT_TRUE(watcher->addSocketToQueue(a.ours));
    watcher->unregister();
    EXPECT_EQ(watcher->fd(), -1);
    EXPECT_FALSE(watcher->keepWatcherThreadRunning());
    a.send("x");
    // Data waiting when the socket comes back is reported at once (level-triggered).
    ASSERT_TRUE(watcher->addSocketToQueue(a.ours));
    ASSERT_TRUE(delegate->waitFor(1));
    std::lock_guard lock(delegate->m);
    EXPECT_EQ(delegate->bytes, 1u);
}

// The delegate is called on the watcher's queue, while a watched socket without input costs no
// thread: eight more watchers waiting on eight sockets add none.
TEST(WatcherStructure, WatchersWaitWithoutAThreadEachAndCallOnTheirQueue) {
    std::vector<std::shared_ptr<ReadingDelegate>> delegates;
    std::vector<std::unique_ptr<Pair>> pairs;
    auto watch = [&] {
        auto delegate = std::make_shared<ReadingDelegate>();
        delegate->watcher = ZemRemoteKQueue::initWithDelegate(delegate);
        pairs.push_back(std::make_unique<Pair>());
        ASSERT_TRUE(delegate->watcher->addSocketToQueue(pairs.back()->ours));
        delegates.push_back(delegate);
    };
    // The first call starts what every watcher shares: the event thread.
    watch();
    pairs.front()->send("hello");
    ASSERT_TRUE(delegates.front()->waitFor(1));
    {
        std::lock_guard lock(delegates.front()->m);
        EXPECT_EQ(delegates.front()->threadName, "remote.kqueue");
        EXPECT_EQ(delegates.front()->bytes, 5u);
    }

    const int before = testsupport::processThreadCount();
    for (int i = 0; i < 8; ++i) watch();
    EXPECT_LE(testsupport::processThreadCount() - before, 0) << "threads added by eight idle watchers";
    for (auto& delegate : delegates) {
        std::unique_ptr<ZemRemoteKQueue> w;
        {
            std::lock_guard lock(delegate->m);
            w = std::move(delegate->watcher);
        }
        w.reset();
    }
}

// The session channel unregisters under the lock its delegate call takes, closes the socket at
// once and may get the same descriptor number for its next socket. unregister must not wait for
// the call it blocks, and the old watch must not disturb the new socket's.
TEST_F(WatcherTest, UnregisterUnderTheDelegatesLockThenReuseTheNumber) {
    Pair a, b;
    const int number = a.ours;
    ASSERT_TRUE(watcher->addSocketToQueue(number));
    {
        std::unique_lock lock(delegate->m);
        a.send("old");
        ASSERT_TRUE(testsupport::eventually([&] { return delegate->entered.load() == 1; }))
            << "waited for the delegate call to start";
        watcher->unregister();  // the delegate call waits for this lock meanwhile
        // The old socket goes and the new one takes its number.
        ASSERT_EQ(::dup2(b.ours, number), number);
    }
    ASSERT_TRUE(delegate->waitFor(1));  // the blocked call ends, finding no socket set
    ASSERT_TRUE(watcher->addSocketToQueue(number));
    b.send("new");
    ASSERT_TRUE(delegate->waitFor(2)) << "waited for the socket that reuses the number";
    std::lock_guard lock(delegate->m);
    EXPECT_EQ(delegate->seen.back(), number);
    EXPECT_EQ(delegate->bytes, 3u);
}

TEST(WatcherLifetime, DelegateMayDropTheWatcherInsideItsCall) {
    auto delegate = std::make_shared<ReadingDelegate>();
    delegate->watcher = ZemRemoteKQueue::initWithDelegate(delegate);
    delegate->dropWatcher = true;
    Pair a;
    ASSERT_TRUE(delegate->watcher->addSocketToQueue(a.ours));
    a.send("x");
    ASSERT_TRUE(delegate->waitFor(1));
    std::lock_guard lock(delegate->m);
    EXPECT_EQ(delegate->watcher, nullptr);
}

TEST(WatcherLifetime, GoneDelegateIsNotCalledAndDestructionIsPrompt) {
    auto delegate = std::make_shared<ReadingDelegate>();
    auto watcher = ZemRemoteKQueue::initWithDelegate(delegate);
    Pair a;
    ASSERT_TRUE(watcher->addSocketToQueue(a.ours));
    delegate.reset();
    a.send("x");
    const auto start = std::chrono::steady_clock::now();
    watcher.reset();  // wakes the loop instead of waiting out its 60 s wait
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace

}  // namespace ravaviza
