// A served name waits on the process's event thread and answers on a queue of its own: it holds
// no thread between requests, however many peers stay connected, and once stopped nothing of it
// runs any more.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TestRoot.h"
#include "platform/core/Thread.h"
#include "platform/dispatch/Internal.h"
#include "platform/ipc/MessagePort.h"
#include "platform/ipc/NamedConnection.h"
#include "tests/support/TestFiles.h"

namespace ravaviza::ipc {
namespace {

using archive::Array;
using archive::Value;
using ipctest::uniqueName;
using testsupport::eventually;
using namespace std::chrono_literals;

// The names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = testsupport::readText(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        names.push_back(comm);
    }
    ::closedir(d);
    return names;
}

size_t threadsNamed(const std::string& name) {
    size_t n = 0;
    for (const std::string& t : threadNames()) n += t == name ? 1 : 0;
    return n;
}

std::string thisThreadName() {
    char buf[16] = {};
    ::prctl(PR_GET_NAME, buf);
    return buf;
}

// Queue threads go back after a short spell of idleness here, so that an idle name shows.
class ServingQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = dispatch::detail::idleThreadTimeout();
        dispatch::detail::setIdleThreadTimeout(50ms);
    }
    void TearDown() override { dispatch::detail::setIdleThreadTimeout(saved_); }

  private:
    std::chrono::milliseconds saved_{};
};

TEST_F(ServingQueue, ConnectedPeersHoldNoThreadBetweenCalls) {
    std::string name = uniqueName("idle");
    const std::string threadName = core::shortThreadName(name);
    VendedObject object;
    object.add("where", [](const Array&) -> std::optional<Value> { return Value(thisThreadName()); });
    auto vended = NamedConnection::vend(name, std::move(object));
    ASSERT_TRUE(vended);

    auto connect = [&] {
        auto proxy = ConnectionProxy::lookup(name);
        if (!proxy) return proxy;
        CallResult r = proxy->call("where", {}, 10s);
        EXPECT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.value, Value(threadName)) << "calls are answered on the name's own queue";
        return proxy;
    };
    std::vector<std::shared_ptr<ConnectionProxy>> proxies;
    proxies.push_back(connect());
    ASSERT_TRUE(proxies.back());
    ASSERT_TRUE(eventually([&] { return threadsNamed(threadName) == 0; }))
        << "the name's thread is still there while idle";
    const size_t baseline = threadNames().size();

    for (int i = 0; i < 31; ++i) {
        proxies.push_back(connect());
        ASSERT_TRUE(proxies.back());
    }
    // Thirty-two peers stay connected: none of them holds a thread of the serving process.
    EXPECT_TRUE(eventually([&] { return threadsNamed(threadName) == 0 && threadNames().size() <= baseline; }))
        << threadNames().size() << " threads with 32 peers, " << baseline << " with one";
    for (auto& proxy : proxies) {
        CallResult r = proxy->call("where", {}, 10s);
        EXPECT_TRUE(r.ok()) << "a peer idle meanwhile is still served: " << r.error;
    }
}

// A stop while the callback answers a message: the name goes at once, the message in hand is
// answered, the connection behind it is not served, and then nothing of the port runs any more.
TEST_F(ServingQueue, StopWhileAnsweringLeavesNothingRunning) {
    std::string name = uniqueName("busy");
    std::atomic<int> calls{0};
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto port = LocalMessagePort::create(name, [&](LocalMessagePort&, int32_t, const Bytes&) {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
        return std::optional<Bytes>(Bytes{'o', 'k'});
    });
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->start());
    EXPECT_FALSE(port->start()) << "one serving queue per port";
    auto first = std::async(std::launch::async, [&] { return sendMessage(name, 1, {}, 10s, 10s); });
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready)
        << "no call for the first message";
    // A second caller is in line (connected, its message sent) before the stop.
    fileio::UniqueFd second =
        connectToService(ServiceKind::MessagePort, name, deadlineAfter(10s)).valueOr({});
    ASSERT_TRUE(second.valid());
    const uint8_t id[4] = {0, 0, 0, 2};
    std::span<const uint8_t> parts[] = {id};
    ASSERT_EQ(writeFrameParts(second.get(), parts, deadlineAfter(10s)), FrameStatus::Ok);

    port->invalidate();
    EXPECT_FALSE(canOpenPort(name, 1s)) << "the name goes at once";
    EXPECT_FALSE(port->waitUntilStopped(100ms)) << "serving ended while the callback still ran";
    release.set_value();
    EXPECT_TRUE(port->waitUntilStopped(30s)) << "serving did not end after the message in hand";
    EXPECT_EQ(first.get().status, MessageStatus::Success) << "the message in hand is answered";
    std::vector<uint8_t> reply;
    EXPECT_NE(readFrame(second.get(), reply, 16, deadlineAfter(10s)), FrameStatus::Ok)
        << "the caller in line was served after the stop";
    EXPECT_EQ(calls.load(), 1) << "a message came after the stop";
    ServeLoop::Load load = port->load();
    EXPECT_EQ(load.served + load.waiting + load.heldBytes, 0u);
}

// Released inside one of its own methods, a vended connection still answers that call, gives
// its name up and ends by itself.
TEST_F(ServingQueue, ConnectionReleasedInsideItsOwnMethodEndsAfterThatCall) {
    std::string name = uniqueName("self");
    std::shared_ptr<NamedConnection> vended;
    std::atomic<bool> released{false};
    VendedObject object;
    object.add("quit", [&](const Array&) -> std::optional<Value> {
        vended.reset();
        released = true;
        return Value("bye");
    });
    vended = NamedConnection::vend(name, std::move(object));
    ASSERT_TRUE(vended);
    auto proxy = ConnectionProxy::lookup(name);
    ASSERT_TRUE(proxy);
    CallResult r = proxy->call("quit", {}, 10s);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value, Value("bye"));
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(ConnectionProxy::lookup(name)) << "the name outlived its connection";
    EXPECT_TRUE(eventually([&] { return !proxy->isValid(); })) << "the peer's connection stays open";
}

}  // namespace
}  // namespace ravaviza::ipc
