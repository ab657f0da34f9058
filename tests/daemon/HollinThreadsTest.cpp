// The running daemon's threads as the kernel names them: each says what it does, so no two
// share a name and none carries the name of the thread that started it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/ipc/NamedConnection.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::readText;

// Thread id → name, for every thread of pid.
std::map<std::string, std::string> threadNames(pid_t pid) {
    std::map<std::string, std::string> names;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(task.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string name = readText(task + "/" + entry->d_name + "/comm");
        if (name.empty()) continue;  // the thread ended meanwhile
        if (name.back() == '\n') name.pop_back();
        names[entry->d_name] = name;
    }
    ::closedir(dir);
    return names;
}

class HollinThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "the daemon's -run job needs root";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    testsupport::TempFolder folder_{"rav-hollin-threads", 0755};
    fs::path root_ = folder_.path();
    pid_t pid_ = -1;
};

TEST_F(HollinThreads, EveryThreadOfTheRunJobHasANameOfItsOwn) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
        ::execl(HOLLIN_EXECUTABLE, HOLLIN_EXECUTABLE, "-run", static_cast<char*>(nullptr));
        ::_exit(121);
    }
    // Up: its connections answer, and its server link has started.
    const fs::path log = root_ / "Library/Logs/RavAviza/v5/Logs/Hollin-Info-1.log";
    ASSERT_TRUE(eventually([&] {
        return readText(log).find("[ZemSocketManager] AllMulSvrs:") != std::string::npos;
    })) << readText(log);
    ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
    for (const char* name : {"com.velmora.ravaviza.heartbeat.protect", "com.velmora.ravaviza.upgrade.proxy",
                             "com.velmora.ravaviza.client.config.proxy"})
        EXPECT_TRUE(eventually([&] { return ipc::ConnectionProxy::lookup(name) != nullptr; })) << name;
    ::unsetenv("RAVAVIZA_ROOT");

    // The threads that serve the three connections are among them. (The configuration watch holds
    // none: the event thread wakes its queue.)
    const std::set<std::string> expected = {"heartbe.protect", "upgrade.proxy", "config.proxy"};
    std::map<std::string, std::string> names;
    ASSERT_TRUE(eventually([&] {
        names = threadNames(pid_);
        std::set<std::string> seen;
        for (const auto& [tid, name] : names) seen.insert(name);
        for (const auto& want : expected)
            if (!seen.count(want)) return false;
        return true;
    })) << "waited for the threads "
        << ::testing::PrintToString(expected) << "; saw " << ::testing::PrintToString(names);

    // Threads come and go with the work: several looks, each with every name once. A pool's
    // workers are numbered ("global.default1" …); the main thread's name is its alone.
    const std::string mainName = names[std::to_string(pid_)];
    for (int look = 0; look < 20; ++look) {
        names = threadNames(pid_);
        std::map<std::string, int> count;
        for (const auto& [tid, name] : names) ++count[name];
        for (const auto& [name, n] : count)
            EXPECT_EQ(n, 1) << "threads named \"" << name << "\" in " << ::testing::PrintToString(names);
        EXPECT_EQ(count[mainName], 1) << "a thread took the main thread's name";
        EXPECT_EQ(count.count("global.default"), 0u) << "an unnumbered pool worker";
        if (::testing::Test::HasFailure()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace
}  // namespace ravaviza
