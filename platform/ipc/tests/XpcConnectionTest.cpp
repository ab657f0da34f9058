#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestRoot.h"
#include "platform/ipc/XpcConnection.h"
#include "tests/support/ThreadProbe.h"

namespace ravaviza::ipc {
namespace {

using archive::Value;
using ipctest::uniqueName;
using namespace std::chrono_literals;

// Counts events and lets the test wait for them.
class Events {
  public:
    void add() {
        std::lock_guard<std::mutex> l(m_);
        ++n_;
        cv_.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, limit, [&] { return n_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> l(m_);
        return n_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

int64_t intOf(const XpcMessage& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? -1 : it->second.integer().value_or(-1);
}

// A listener whose connections add numbers, remember the last connection and count invalidations.
struct AddingService {
    explicit AddingService(const std::string& name) : listener(XpcListener::create(name)) {
        listener->setAcceptHandler([this](const std::shared_ptr<XpcConnection>& c) {
            c->setMessageHandler([this](const XpcMessage& m, const XpcConnection::Reply& reply) {
                received.push_back(intOf(m, "a"));
                if (reply) reply(XpcMessage{{"sum", intOf(m, "a") + intOf(m, "b")}});
                messages.add();
            });
            c->setInvalidationHandler([this] { invalidated.add(); });
            {
                std::lock_guard<std::mutex> l(m);
                last = c;
                all.push_back(c);
            }
            c->resume();
            accepted.add();
            return true;
        });
    }
    // The handlers use this object: every connection must have ended before it goes.
    ~AddingService() {
        listener.reset();  // joins its accepting thread
        std::vector<std::shared_ptr<XpcConnection>> conns;
        {
            std::lock_guard<std::mutex> l(m);
            conns = all;
        }
        for (auto& c : conns) c->invalidate();
        EXPECT_TRUE(invalidated.waitFor(static_cast<int>(conns.size())));
    }
    std::shared_ptr<XpcConnection> lastConnection() {
        std::lock_guard<std::mutex> l(m);
        return last;
    }
    std::shared_ptr<XpcListener> listener;
    std::mutex m;
    std::shared_ptr<XpcConnection> last;
    std::vector<std::shared_ptr<XpcConnection>> all;
    std::vector<int64_t> received;  // touched only on the connection's thread until read
    Events accepted, messages, invalidated;
};

TEST(platform_ipc_XpcConnection, CallsWithRepliesRunBothWays) {
    std::string name = uniqueName("xpc");
    AddingService service(name);
    ASSERT_TRUE(service.listener->resume());

    auto client = XpcConnection::create(name);
    client->setMessageHandler([](const XpcMessage& m, const XpcConnection::Reply& reply) {
        if (reply) reply(XpcMessage{{"twice", intOf(m, "x") * 2}});
    });
    client->resume();
    auto reply = client->sendSync(XpcMessage{{"a", 40}, {"b", 2}}, std::chrono::seconds(5));
    ASSERT_TRUE(reply);
    EXPECT_EQ(intOf(*reply, "sum"), 42);

    ASSERT_TRUE(service.accepted.waitFor(1));
    auto back = service.lastConnection()->sendSync(XpcMessage{{"x", 21}}, std::chrono::seconds(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(intOf(*back, "twice"), 42);
    ASSERT_TRUE(service.lastConnection()->peer());
    EXPECT_EQ(service.lastConnection()->peer()->pid, ::getpid());
    client->invalidate();
}

TEST(platform_ipc_XpcConnection, MessagesWithoutReplyArriveInOrder) {
    std::string name = uniqueName("order");
    AddingService service(name);
    ASSERT_TRUE(service.listener->resume());
    auto client = XpcConnection::create(name);
    client->resume();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client->send(XpcMessage{{"a", i}, {"b", 0}}));
    ASSERT_TRUE(service.messages.waitFor(200));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(service.received[i], i);
    client->invalidate();
}

TEST(platform_ipc_XpcConnection, EachSideLearnsOnceThatTheOtherWentAway) {
    std::string name = uniqueName("gone");
    AddingService service(name);
    ASSERT_TRUE(service.listener->resume());
    Events clientInvalidated;
    auto client = XpcConnection::create(name);
    client->setInvalidationHandler([&] { clientInvalidated.add(); });
    client->resume();
    ASSERT_TRUE(client->sendSync(XpcMessage{{"a", 1}, {"b", 1}}, std::chrono::seconds(5)));

    client->invalidate();
    client->invalidate();
    EXPECT_TRUE(service.invalidated.waitFor(1));
    EXPECT_TRUE(clientInvalidated.waitFor(1));
    EXPECT_FALSE(client->send(XpcMessage{{"a", 1}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.invalidated.count(), 1);
    EXPECT_EQ(clientInvalidated.count(), 1);

    // The other way round: the service ends the connection, and the client hears of it.
    Events second;
    auto again = XpcConnection::create(name);
    again->setInvalidationHandler([&] { second.add(); });
    again->resume();
    ASSERT_TRUE(again->sendSync(XpcMessage{{"a", 1}, {"b", 1}}, std::chrono::seconds(5)));
    service.lastConnection()->invalidate();
    EXPECT_TRUE(second.waitFor(1));
    EXPECT_FALSE(again->isValid());
}

TEST(platform_ipc_XpcConnection, PendingReplyGetsNothingWhenTheConnectionEnds) {
    std::string name = uniqueName("noreply");
    auto listener = XpcListener::create(name);
    listener->setAcceptHandler([](const std::shared_ptr<XpcConnection>& c) {
        std::weak_ptr<XpcConnection> weak = c;
        // Drops the message's reply and ends the connection instead.
        c->setMessageHandler([weak](const XpcMessage&, const XpcConnection::Reply&) {
            if (auto self = weak.lock()) self->invalidate();
        });
        c->resume();
        return true;
    });
    ASSERT_TRUE(listener->resume());
    auto client = XpcConnection::create(name);
    client->resume();
    Events done;
    std::optional<std::optional<XpcMessage>> got;
    client->send(XpcMessage{{"a", 1}}, [&](std::optional<XpcMessage> reply) {
        got = std::move(reply);
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
}

TEST(platform_ipc_XpcConnection, ConnectingToNobodyInvalidatesAtOnce) {
    Events invalidated;
    auto client = XpcConnection::create(uniqueName("nobody"));
    client->setInvalidationHandler([&] { invalidated.add(); });
    client->resume();
    EXPECT_TRUE(invalidated.waitFor(1));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->sendSync(XpcMessage{{"a", 1}}, std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "waited for the 60 s time-out";
}

// Connections wait for input on the event thread: sixteen more open connections, both ends in
// this process, add no thread while idle, and each is served when it speaks.
TEST(platform_ipc_XpcConnection, IdleConnectionsHoldNoThreadAndAreAllServed) {
    std::string name = uniqueName("idle");
    AddingService service(name);
    ASSERT_TRUE(service.listener->resume());
    // The first exchange starts what every connection shares: the event thread, and the
    // listener's queue that accepts.
    auto first = XpcConnection::create(name);
    first->resume();
    ASSERT_TRUE(first->sendSync(XpcMessage{{"a", 1}, {"b", 1}}, std::chrono::seconds(5)));

    const auto namesBefore = testsupport::processThreadNames();
    constexpr int kClients = 16;
    std::vector<std::shared_ptr<XpcConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(XpcConnection::create(name));
        clients.back()->resume();
    }
    ASSERT_TRUE(service.accepted.waitFor(kClients + 1)) << "waited for " << kClients << " connections";
    const auto names = testsupport::processThreadNames();
    for (const char* reader : {"xpc.peer", "xpc.client"})
        EXPECT_EQ(names.count(reader), namesBefore.count(reader)) << reader << " threads while idle";
    EXPECT_LE(names.size(), namesBefore.size()) << "threads added by " << kClients << " idle connections";

    for (int i = 0; i < kClients; ++i) {
        auto reply = clients[i]->sendSync(XpcMessage{{"a", i}, {"b", 1}}, std::chrono::seconds(5));
        ASSERT_TRUE(reply) << "client " << i;
        EXPECT_EQ(intOf(*reply, "sum"), i + 1);
    }
    for (auto& c : clients) c->invalidate();
    first->invalidate();
}

// Invalidated while its handler runs, a connection returns at once, hands on no message that
// came after, and tells its invalidation handler only once the running handler has returned.
TEST(platform_ipc_XpcConnection, InvalidateWhileAHandlerRunsDeliversNothingMore) {
    std::string name = uniqueName("busy");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> seen;  // guarded by m
    std::shared_ptr<XpcConnection> accepted;
    Events entered, ended;
    auto listener = XpcListener::create(name);
    listener->setAcceptHandler([&](const std::shared_ptr<XpcConnection>& c) {
        c->setMessageHandler([&](const XpcMessage& message, const XpcConnection::Reply&) {
            std::unique_lock lock(m);
            seen.push_back("message " + std::to_string(intOf(message, "a")));
            entered.add();
            cv.wait_for(lock, 60s, [&] { return release; });
        });
        c->setInvalidationHandler([&] {
            {
                std::lock_guard lock(m);
                seen.push_back("invalidated");
            }
            ended.add();
        });
        {
            std::lock_guard lock(m);
            accepted = c;
        }
        c->resume();
        return true;
    });
    ASSERT_TRUE(listener->resume());
    Events clientEnded;
    auto client = XpcConnection::create(name);
    client->setInvalidationHandler([&] { clientEnded.add(); });
    client->resume();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(XpcMessage{{"a", i}}));
    ASSERT_TRUE(entered.waitFor(1)) << "waited for the first message's handler";

    std::shared_ptr<XpcConnection> server;
    {
        std::lock_guard lock(m);
        server = accepted;
    }
    const auto start = std::chrono::steady_clock::now();
    server->invalidate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "invalidate waited for the handler";
    EXPECT_FALSE(server->isValid());
    EXPECT_TRUE(clientEnded.waitFor(1)) << "the client heard that the service went";
    EXPECT_EQ(ended.count(), 0) << "invalidation handler ran beside the message handler";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ended.waitFor(1)) << "waited for the invalidation handler";
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"message 0", "invalidated"}));
}

// A frame begun must be complete within its five seconds; a peer that stops halfway loses its
// connection, while another peer is served meanwhile.
TEST(platform_ipc_XpcConnection, HalfSentFrameEndsTheConnectionAtItsDeadline) {
    std::string name = uniqueName("half");
    AddingService service(name);
    ASSERT_TRUE(service.listener->resume());
    auto raw = connectToService(ServiceKind::Xpc, name, deadlineAfter(5s)).valueOr({});
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(service.accepted.waitFor(1));
    const auto start = std::chrono::steady_clock::now();
    const uint8_t head[2] = {0, 0};
    ASSERT_EQ(::send(raw.get(), head, sizeof head, MSG_NOSIGNAL), 2);

    auto client = XpcConnection::create(name);
    client->resume();
    auto reply = client->sendSync(XpcMessage{{"a", 2}, {"b", 3}}, 5s);
    ASSERT_TRUE(reply) << "the other peer was not served";
    EXPECT_EQ(intOf(*reply, "sum"), 5);

    ASSERT_TRUE(service.invalidated.waitFor(1, 20000ms)) << "waited for the half frame's connection to end";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms) << "ended before its deadline";
    client->invalidate();
}

TEST(platform_ipc_XpcListener, HeldServiceNameCannotBeListenedOnTwice) {
    std::string name = uniqueName("held");
    auto first = XpcListener::create(name);
    auto second = XpcListener::create(name);
    ASSERT_TRUE(first->resume());
    EXPECT_FALSE(second->resume());
    first->invalidate();
    EXPECT_TRUE(XpcListener::create(name)->resume());
}

}  // namespace
}  // namespace ravaviza::ipc
