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
    // workers are numbered ("global.default1" …); the main thread's name is its alone. A new
    // thread carries its creator's name until its first instructions name it, so each look waits
    // for the names to settle; a name held twice for good never does.
    const std::string mainName = names[std::to_string(pid_)];
    for (int look = 0; look < 20; ++look) {
        std::string fault;
        const bool settled = eventually(
            [&] {
                names = threadNames(pid_);
                std::map<std::string, int> count;
                for (const auto& [tid, name] : names) ++count[name];
                fault.clear();
                for (const auto& [name, n] : count)
                    if (n != 1) fault = std::to_string(n) + " threads named \"" + name + "\"";
                if (count[mainName] != 1) fault = "a thread took the main thread's name";
                if (count.count("global.default")) fault = "an unnumbered pool worker";
                return fault.empty();
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(settled) << fault << " in " << ::testing::PrintToString(names);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace
}  // namespace ravaviza
