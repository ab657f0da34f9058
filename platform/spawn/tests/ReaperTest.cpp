// The background reaper with real children: exits and deadlines are woken by the event thread,
// so children waiting in the background hold no thread, with or without a pidfd, and a test's
// manual time does not hold their deadlines back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/ManualTime.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::alive;
using testsupport::eventually;
using testsupport::readText;

// Data reaches the script as its arguments ($1, ...), never inside the line.
spawn::Child startShell(const std::string& script, const std::vector<std::string>& args = {}) {
    spawn::Options o;
    o.program = "/bin/sh";
    o.argv = {"sh", "-c", script, "sh"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto child = spawn::start(o);
    EXPECT_TRUE(child) << child.error().failureReason;
    return child ? std::move(*child) : spawn::Child{};
}

// Reaped by someone: no longer a child of ours, zombie or not. Looks without reaping it.
bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

bool groupGone(pid_t pid) {
    return ::kill(-pid, 0) != 0;
}

size_t threadsNamed(const std::string& name) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm = readText(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++n;
    }
    return n;
}

class platform_spawn_Reaper : public ::testing::Test {
  protected:
    // Idle queue threads end at once, so a thread that is there is one that has work.
    void SetUp() override {
        saved_ = dispatch::detail::idleThreadTimeout();
        dispatch::detail::setIdleThreadTimeout(30ms);
    }
    void TearDown() override { dispatch::detail::setIdleThreadTimeout(saved_); }

    // Writes "term" into the file named by $1 on SIGTERM; creates the file named by $2 once that
    // holds, for a deadline counted from then (a SIGTERM before the trap would end sh plainly).
    static constexpr const char* kTermScript =
        "trap 'echo term > \"$1\"; exit 0' TERM; : > \"$2\"; sleep 30 & wait";

    // Waits for a script's file of $2: its trap is set.
    static bool trapSet(const std::string& readyFile) {
        return eventually([&] { return std::filesystem::exists(readyFile); });
    }

    testsupport::TempFolder tmp_{"spawn-reaper"};
    std::string dir_ = tmp_.path();
    std::chrono::milliseconds saved_{};
};

TEST_F(platform_spawn_Reaper, ChildrenWaitingForTheirDeadlineHoldNoThread) {
    constexpr int kChildren = 6;
    const auto deadline = Clock::now() + 10s;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        const std::string n = std::to_string(i);
        spawn::Child child = startShell(kTermScript, {dir_ + "/term" + n, dir_ + "/ready" + n});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(child.pidfd.valid()) << "this kernel gives no pidfd";
        pids.push_back(child.pid);
        spawn::reapInBackground(child.pid, std::move(child.pidfd), deadline, 2s);
    }
    EXPECT_TRUE(eventually([] { return threadsNamed("spawn.reaper") == 0; }, 8s))
        << "the reaper kept a thread while its children waited for their deadline";
    for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << "the look came after the deadline, proving nothing";

    for (int i = 0; i < kChildren; ++i) {
        EXPECT_TRUE(eventually([&] { return readText(dir_ + "/term" + std::to_string(i)) == "term\n"; }))
            << "child " << i << " got no SIGTERM at its deadline";
        EXPECT_TRUE(eventually([&] { return reaped(pids[i]); })) << "child " << i << " was not reaped";
    }
    EXPECT_GE(Clock::now(), deadline);
}

// Each case runs beside the others, with and without a pidfd (then the reaper looks every 50 ms).
// A case with a deadline counts it from when its script has set its trap.
TEST_F(platform_spawn_Reaper, ReapsAndEndsChildrenAtTheirDeadlinesWithOrWithoutAPidfd) {
    struct Case {
        const char* what;
        std::string script;
        std::optional<std::chrono::milliseconds> deadline;
        std::chrono::milliseconds grace;
        bool withPidfd;
        bool termMarker;  // the child writes its marker on SIGTERM
        std::chrono::milliseconds atLeast;
    };
    std::vector<Case> cases;
    for (bool withPidfd : {true, false}) {
        cases.push_back({"exits by itself", "sleep 0.3", std::nullopt, 0ms, withPidfd, false, 0ms});
        cases.push_back({"SIGTERM at the deadline", "", 500ms, 5s, withPidfd, true, 500ms});
        cases.push_back({"SIGTERM ignored: SIGKILL after the grace",
                         "trap '' TERM; : > \"$2\"; sleep 30 & sleep 30", 400ms, 400ms, withPidfd, false,
                         800ms});
    }
    struct Running {
        pid_t pid;
        std::string marker;
        Clock::time_point begin;
    };
    std::vector<Running> running;
    for (size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        std::string marker = dir_ + "/term" + std::to_string(i);
        std::string ready = dir_ + "/ready" + std::to_string(i);
        if (c.termMarker) c.script = kTermScript;
        spawn::Child child = startShell(c.script, {marker, ready});
        ASSERT_GT(child.pid, 0);
        if (c.deadline) {
            ASSERT_TRUE(trapSet(ready)) << c.what;
        }
        const auto begin = Clock::now();
        if (!c.withPidfd) child.pidfd.reset();
        std::optional<Clock::time_point> deadline;
        if (c.deadline) deadline = begin + *c.deadline;
        spawn::reapInBackground(child.pid, std::move(child.pidfd), deadline, c.grace);
        running.push_back({child.pid, marker, begin});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.what) + (c.withPidfd ? ", with a pidfd" : ", without a pidfd"));
        const Running& r = running[i];
        EXPECT_TRUE(eventually([&] { return reaped(r.pid) && groupGone(r.pid); }))
            << "waited for the child to be reaped and its group to end";
        EXPECT_GE(Clock::now() - r.begin, c.atLeast) << "ended before its time";
        EXPECT_EQ(readText(r.marker), c.termMarker ? "term\n" : "");
    }
}

// Children's deadlines are real time: a test's manual timeline, which nobody moves here, does not
// hold them back.
TEST_F(platform_spawn_Reaper, DeadlinesKeepRealTimeUnderManualTime) {
    dispatch::ManualTime time;
    const std::string marker = dir_ + "/term";
    const std::string ready = dir_ + "/ready";
    spawn::Child child = startShell(kTermScript, {marker, ready});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(trapSet(ready));
    const pid_t pid = child.pid;
    spawn::reapInBackground(pid, std::move(child.pidfd), Clock::now() + 200ms, 2s);
    EXPECT_TRUE(eventually([&] { return readText(marker) == "term\n"; })) << "no SIGTERM at the deadline";
    EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "not reaped after its SIGTERM";
    EXPECT_EQ(time.elapsed(), 0ns);
}

}  // namespace
}  // namespace ravaviza
