// The app's system log against a real datagram socket that comes and goes: no connect while the
// socket is missing, the lines reach it once it appears, and a server that goes away and binds
// anew is followed without a connect per line in between.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/core/UniqueFd.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"
#include "ui/session/log/SystemLog.h"

namespace ravaviza {

namespace {

using namespace std::chrono_literals;

// A syslog server's socket: a datagram socket bound at path.
class LogServer {
  public:
    explicit LogServer(const std::string& path) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        timeval wait{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    bool bound() const { return bound_; }
    // The next datagram, or nothing after 10 s.
    std::optional<std::string> receive() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<size_t>(n));
    }

  private:
    fileio::UniqueFd fd_;
    bool bound_ = false;
};

// The masks of this process's inotify watches on the folder with inode ino, from /proc/self/fdinfo.
std::vector<uint32_t> watchMasksOn(ino_t ino) {
    std::vector<uint32_t> masks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("inotify wd:", 0) != 0) continue;
            std::istringstream fields(line);
            std::string field;
            std::optional<unsigned long> watchedIno;
            std::optional<uint32_t> mask;
            while (fields >> field) {
                if (field.rfind("ino:", 0) == 0) watchedIno = std::stoul(field.substr(4), nullptr, 16);
                if (field.rfind("mask:", 0) == 0)
                    mask = static_cast<uint32_t>(std::stoul(field.substr(5), nullptr, 16));
            }
            if (watchedIno == ino && mask) masks.push_back(*mask);
        }
    }
    return masks;
}

class SystemLogTest : public ::testing::Test {
  protected:
    std::string socketPath() const { return folder_.path() + "/log"; }
    testsupport::TempFolder folder_{"syslog"};
};

TEST_F(SystemLogTest, MissingSocketCausesNoConnectUntilItAppears) {
    SystemLog log({socketPath(), "HuxTest"});
    EXPECT_FALSE(log.peerPresent());
    for (int i = 0; i < 50; ++i) log.write(LOG_NOTICE, "nobody listens");
    EXPECT_EQ(log.connectAttempts(), 0u);

    LogServer server(socketPath());
    ASSERT_TRUE(server.bound());
    ASSERT_TRUE(testsupport::eventually([&] { return log.peerPresent(); }, 30s))
        << "the watch did not report the socket appearing";
    log.write(LOG_NOTICE, "first line");
    log.write(LOG_WARNING, "second line");
    auto first = server.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind("<13>", 0), 0u) << *first;
    EXPECT_NE(first->find(" HuxTest: first line"), std::string::npos) << *first;
    auto second = server.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rfind("<12>", 0), 0u) << *second;
    EXPECT_EQ(log.connectAttempts(), 1u) << "one connection serves every line";
}

TEST_F(SystemLogTest, ServerThatGoesAwayIsFollowedWithoutAConnectPerLine) {
    std::optional<LogServer> server;
    server.emplace(socketPath());
    ASSERT_TRUE(server->bound());
    SystemLog log({socketPath(), "HuxTest"});
    ASSERT_TRUE(log.peerPresent());
    log.write(LOG_NOTICE, "before");
    ASSERT_TRUE(server->receive());
    ASSERT_EQ(log.connectAttempts(), 1u);

    // The server ends and its socket goes with it.
    server.reset();
    ::unlink(socketPath().c_str());
    ASSERT_TRUE(testsupport::eventually([&] { return !log.peerPresent(); }, 30s));
    for (int i = 0; i < 50; ++i) log.write(LOG_NOTICE, "while away");
    EXPECT_EQ(log.connectAttempts(), 1u);

    // It binds anew: the lines go to the new socket over one new connection.
    server.emplace(socketPath());
    ASSERT_TRUE(server->bound());
    ASSERT_TRUE(testsupport::eventually([&] { return log.peerPresent(); }, 30s));
    log.write(LOG_NOTICE, "after");
    auto line = server->receive();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("HuxTest: after"), std::string::npos) << *line;
    EXPECT_EQ(log.connectAttempts(), 2u);
}

// The socket's folder is /dev on a real machine, where device files are written and closed all
// the time: the watch asks only for names coming and going, so none of that wakes the app.
TEST_F(SystemLogTest, WatchOnTheFolderIgnoresWritesToItsFiles) {
    struct stat folder {};
    ASSERT_EQ(::stat(folder_.path().c_str(), &folder), 0);
    SystemLog log({socketPath(), "HuxTest"});
    const std::vector<uint32_t> masks = watchMasksOn(folder.st_ino);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0] & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_OPEN | IN_ACCESS), 0u)
        << std::hex << masks[0];
    EXPECT_NE(masks[0] & IN_CREATE, 0u);
    EXPECT_NE(masks[0] & IN_DELETE, 0u);
    EXPECT_NE(masks[0] & IN_MOVED_TO, 0u);
}

// A socket file whose server is gone (no one reads it): one connect fails, and the lines after it
// try nothing more until the socket is made again.
TEST_F(SystemLogTest, DeadSocketFileIsTriedOnce) {
    {
        LogServer gone(socketPath());
        ASSERT_TRUE(gone.bound());
    }
    SystemLog log({socketPath(), "HuxTest"});
    for (int i = 0; i < 50; ++i) log.write(LOG_NOTICE, "refused");
    EXPECT_EQ(log.connectAttempts(), 1u);
    EXPECT_FALSE(log.peerPresent());
}

}  // namespace

}  // namespace ravaviza
