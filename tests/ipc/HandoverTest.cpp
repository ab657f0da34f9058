// Listening sockets handed over by a supervisor (launch on demand).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PeerProcess.h"
#include "platform/ipc/Endpoint.h"
#include "platform/ipc/XpcConnection.h"
#include "platform/ipc/tests/TestRoot.h"

namespace ravaviza {

namespace {

using ipc::ServiceKind;
using ipctest::Handover;
using ipctest::PeerProcess;
using ipctest::uniqueName;

std::optional<int64_t> addOver(const std::string& name) {
    ipc::XpcOptions options;
    options.sendTimeout = std::chrono::seconds(5);
    auto c = ipc::XpcConnection::create(name, options);
    c->resume();
    auto answer = c->sendSync({{"op", "add"}, {"a", 2}, {"b", 3}}, std::chrono::seconds(5));
    c->invalidate();
    if (!answer || !answer->count("sum")) return std::nullopt;
    return answer->at("sum").integer();
}

// The fd flags of fd 3 in another process, from /proc.
std::string fdFlags(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key, value;
    while (info >> key >> value) {
        if (key == "flags:") return value;
    }
    return {};
}

// The supervisor's side: it holds the name, the job serves on the socket it is handed, and the
// name outlives each run of the job, so the job can be launched again on the next demand.
TEST(ipc_Handover, JobServesOnTheSupervisorsSocketAndTheNameOutlivesIt) {
    std::string name = uniqueName("com.velmora.ondemand");
    auto held = ipc::ListeningEndpoint::open(ServiceKind::Xpc, name, false).valueOr(nullptr);
    ASSERT_TRUE(held);
    std::string socket = ipc::socketPath(ServiceKind::Xpc, name);
    Handover handover{{held->fd()}, "conn.other:" + ipc::socketFileName(ServiceKind::Xpc, name)};
    // The job is handed a second socket under another name first, so the names' order counts.
    auto other =
        ipc::ListeningEndpoint::open(ServiceKind::Connection, uniqueName("other"), false).valueOr(nullptr);
    ASSERT_TRUE(other);
    handover.fds.insert(handover.fds.begin(), other->fd());

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        PeerProcess job({"xpc-listen", name}, std::nullopt, &handover);
        ASSERT_TRUE(job.expectLine("listening 1"));
        EXPECT_EQ(addOver(name), 5);
        EXPECT_TRUE(job.expectLine("accepted"));
        std::string flags = fdFlags(job.pid(), 4);
        ASSERT_FALSE(flags.empty());
        EXPECT_TRUE(std::stoul(flags, nullptr, 8) & O_CLOEXEC)
            << "the adopted listener is close-on-exec: " << flags;
        EXPECT_TRUE(std::stoul(fdFlags(job.pid(), 3), nullptr, 8) & O_CLOEXEC)
            << "so is the one left untaken";

        job.closeStdin();  // the job exits: its listener must not take the name with it
        ASSERT_TRUE(job.wait(10));
        struct stat st {};
        EXPECT_EQ(::stat(socket.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        auto again = ipc::ListeningEndpoint::open(ServiceKind::Xpc, name, false);
        ASSERT_FALSE(again);
        EXPECT_EQ(ipc::endpointErrorOf(again.error()), ipc::EndpointError::NameHeld)
            << "the supervisor still holds the name";
    }
}

TEST(ipc_Handover, SocketsMeantForAnotherProcessAreNotTaken) {
    std::string name = uniqueName("com.velmora.notmine");
    auto held = ipc::ListeningEndpoint::open(ServiceKind::Xpc, name, false).valueOr(nullptr);
    ASSERT_TRUE(held);
    Handover handover{{held->fd()}, ipc::socketFileName(ServiceKind::Xpc, name), true};
    PeerProcess job({"xpc-listen", name}, std::nullopt, &handover);
    EXPECT_TRUE(job.expectLine("listening 0")) << "with LISTEN_PID of another process the name is just held";
}

}  // namespace

}  // namespace ravaviza
