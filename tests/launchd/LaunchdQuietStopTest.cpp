// Our launchd as a real process: its loop sleeps without a timeout while nothing is due, and its
// orderly stop leaves nothing its jobs started running, orphans it adopted included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/ProcStat.h"
#include "tests/launchd/LaunchdProcessFixture.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace {

using launchdtest::launchd_Process;
using launchdtest::waitFor;
using testsupport::alive;
using testsupport::readText;
using namespace std::chrono_literals;

// The timeout in milliseconds (-1: none) of the poll the main thread of pid blocks in, read from
// /proc/PID/syscall; nothing while it runs or blocks in another call.
std::optional<long long> blockedPollTimeout(pid_t pid) {
    std::istringstream in(readText("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    in >> number;
    std::vector<unsigned long long> args(6);
    for (auto& a : args) in >> std::hex >> a;
    if (!in) return std::nullopt;
#ifdef SYS_poll
    if (number == SYS_poll) return static_cast<int>(args[2]);
#endif
    if (number == SYS_ppoll) {
        if (args[2] == 0) return -1;
        timespec ts{};
        iovec local{&ts, sizeof ts};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(args[2])), sizeof ts};
        if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof ts))
            return std::nullopt;
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    return std::nullopt;
}

class launchd_QuietStop : public launchd_Process {
  protected:
    // Waits until launchd's loop blocks in a poll whose timeout passes check; the last one seen.
    template <typename Check>
    std::optional<long long> waitForPoll(Check check) {
        std::optional<long long> seen;
        waitFor([&] {
            seen = blockedPollTimeout(pid_);
            return seen && check(*seen);
        });
        return seen;
    }
};

TEST_F(launchd_QuietStop, LoopWaitsWithoutTimeoutUnlessARestartIsDue) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading another process's system call needs root";
    startLaunchd("30");
    const std::string sleeper = writeJob("com.velmora.Sleeper", {"/bin/sleep", "300"}, true, true);
    ASSERT_EQ(launchctl({"load", sleeper}).status, 0);
    auto none = [](long long t) { return t == -1; };
    std::optional<long long> idle = waitForPoll(none);
    ASSERT_TRUE(idle) << "waited for launchd to block in poll";
    EXPECT_EQ(*idle, -1) << "a running job and no client: nothing is due";

    // A job kept alive that ends at once waits out the throttle: the wait ends at its restart.
    const std::string quitter = writeJob("com.velmora.Quitter", {"/bin/sh", "-c", "exit 3"}, true, true);
    ASSERT_EQ(launchctl({"load", quitter}).status, 0);
    auto untilRestart = [](long long t) { return t > 0 && t <= 30000; };
    std::optional<long long> restart = waitForPoll(untilRestart);
    EXPECT_TRUE(restart && untilRestart(*restart)) << "last poll timeout seen: " << restart.value_or(-2);

    ASSERT_EQ(launchctl({"unload", quitter}).status, 0);
    idle = waitForPoll(none);
    EXPECT_TRUE(idle && *idle == -1) << "last poll timeout seen: " << idle.value_or(-2);
}

TEST_F(launchd_QuietStop, OrderlyStopEndsWhatTheJobsLeftRunningOrphansIncluded) {
    startLaunchd();
    // Each script starts a process in a session of its own that ignores SIGTERM. The first job
    // ends at once, so its process is an orphan launchd adopted long before the stop; the second
    // runs on, its process still its child when the stop comes.
    auto leaver = [&](const std::string& name, const char* then) {
        const std::string pidFile = (root_ / (name + ".pid")).string();
        // The pid file's path goes in as an argument ($1) of each shell, never as part of a line.
        return std::vector<std::string>{
            "/bin/sh", "-c",
            std::string("setsid /bin/sh -c 'trap \"\" TERM; echo $$ > \"$1\"; exec sleep 300' sh \"$1\" & ") +
                // Until the process has its own session, the end of the job would take it along.
                "while [ ! -s \"$1\" ]; do sleep 0.05; done; " + then,
            "sh", pidFile};
    };
    const std::string orphaning = writeJob("com.velmora.Orphaning", leaver("orphan", "exit 0"), true, false);
    const std::string parent = writeJob("com.velmora.Parent", leaver("child", "exec sleep 300"), true, true);
    ASSERT_EQ(launchctl({"load", orphaning, parent}).status, 0);

    auto pidIn = [&](const char* file) {
        const std::string text = readText(root_ / file);
        return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
    };
    auto parentOf = [](pid_t pid) {
        std::optional<proclist::ProcStat> st = proclist::readProcStat(pid);
        return st ? st->parent : 0;
    };
    pid_t orphan = 0, child = 0;
    ASSERT_TRUE(waitFor([&] {
        return (orphan = pidIn("orphan.pid")) > 0 && (child = pidIn("child.pid")) > 0;
    })) << "waited for both jobs to start their process";
    ASSERT_TRUE(waitFor([&] { return parentOf(orphan) == pid_; }))
        << "waited for launchd to adopt " << orphan;
    const pid_t parentJob = parentOf(child);
    EXPECT_NE(parentJob, pid_) << "the second process is still its job's child";

    ::kill(pid_, SIGTERM);
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 30s))
        << "waited for launchd to stop";
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (pid_t pid : {orphan, child, parentJob}) EXPECT_FALSE(alive(pid)) << pid << " outlived launchd";
    const std::string log = readText(root_ / "launchd.log");
    EXPECT_NE(log.find("pid " + std::to_string(orphan) + ", left running by the jobs, gets SIGKILL"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("launchd: stopped"), std::string::npos) << log;
}

}  // namespace

}  // namespace ravaviza
