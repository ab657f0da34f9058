// What a watched descriptor costs the event thread: one wake for each time input comes, none to
// start the next wait once the handler has run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/ReadSource.h"

namespace ravaviza::dispatch {
namespace {

using namespace test;

// The times the named thread of this process has gone to sleep, or -1 when none runs.
long voluntarySwitches(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName != name) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
    }
    return -1;
}

TEST(ReadSourceCost, EachInputWakesTheEventThreadOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const fileio::UniqueFd in(fds[0]), out(fds[1]);
    auto queue = WorkQueue::create("test.read.cost");
    std::atomic<int> bytes{0};
    auto source = ReadSource::create(in.get(), queue, [&] {
        char c;
        while (::read(in.get(), &c, 1) == 1) ++bytes;
    });
    source->resume();
    ASSERT_EQ(::write(out.get(), "x", 1), 1);
    ASSERT_TRUE(eventually([&] { return bytes.load() == 1; }));

    // One byte at a time, the next only once the handler has taken the last and returned.
    constexpr int kInputs = 60;
    const long before = voluntarySwitches("dispatch.events");
    ASSERT_GE(before, 0);
    for (int i = 2; i <= kInputs + 1; ++i) {
        ASSERT_EQ(::write(out.get(), "x", 1), 1);
        ASSERT_TRUE(eventually([&] { return bytes.load() == i; }));
    }
    const long sleeps = voluntarySwitches("dispatch.events") - before;
    // A wake for each input; registering the next wait after each call would double it.
    EXPECT_LE(sleeps, kInputs + kInputs / 4) << sleeps << " sleeps of the event thread for " << kInputs
                                             << " inputs";
    source->cancel();
}

}  // namespace
}  // namespace ravaviza::dispatch
