// The installed tree in a temporary root, in real time: the daemon's jobs and the report service
// come back by themselves when they die, launchd's throttle holds against a crash loop and the
// watchdogs' reloads, no two -run processes ever run, and an unload stops a job for good.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../install/InstalledTreeSupport.h"
#include "SupervisionRoot.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "daemon/watchdog/ProcessUtil.h"
#include "daemon/watchdog/ZemBusinessManager.h"
#include "platform/process/ProcStat.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

namespace {

using namespace supervisetest;
using hollin::ProcessUtil;
using hollin::ZemBusinessManager;

// The ThrottleInterval of the shipped job files.
constexpr double kThrottleSeconds = 10.0;
// Far above what a loaded machine needs for a restart within the throttle.
constexpr auto kComeBackBound = 60s;

const char* const kKeptAlive[] = {supervise::kRunJobLabel, supervise::kProtectJobLabel,
                                  supervise::kReportJobLabel};

// Seconds after boot at which the process started; 0 when it is gone.
double startedAt(pid_t pid) {
    std::optional<proclist::ProcStat> st = proclist::readProcStat(pid);
    return st ? static_cast<double>(st->startTime) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0.0;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class JobsComeBack : public SupervisionRoot {
  protected:
    void SetUp() override {
        SupervisionRoot::SetUp();
        if (::getuid() != 0) GTEST_SKIP() << "the daemon and its launchd run as root";
        installtest::RunResult installed = installtest::installTree(root_.string());
        ASSERT_EQ(installed.status, 0) << installed.output;
        // Outside the system: the UI app and the policy runner are stand-ins.
        placeStandIn(paths::uiAppExecutable());
        placeStandIn(paths::uiAppResources() + "/Marlet.app/Contents/MacOS/Marlet");
        startLaunchd(paths::toolFolder() + "/launchd", true);
        installtest::RunResult install = installtest::run({paths::daemonExecutable(), "-install"},
                                                          installtest::productEnvironment(root_.string()));
        ASSERT_EQ(install.status, 1) << install.output;
        for (const char* label : kKeptAlive) {
            ASSERT_TRUE(waitFor([&] { return jobPid(label) > 0; }, kComeBackBound)) << label;
        }
        ASSERT_TRUE(waitFor([] { return daemonProcesses("-run") == 1 && daemonProcesses("-protect") == 1; }));
        sampler_ = std::thread([this] {
            while (!stopSampling_) {
                maxRun_ = std::max(maxRun_.load(), daemonProcesses("-run"));
                std::this_thread::sleep_for(10ms);
            }
        });
    }

    void TearDown() override {
        stopSampling_ = true;
        if (sampler_.joinable()) sampler_.join();
        EXPECT_LE(maxRun_.load(), 1) << "two -run processes ran at once";
        SupervisionRoot::TearDown();
    }

    // Daemon processes in this mode. A child the daemon has forked shows the daemon's program and
    // arguments until it runs its own program, so a process whose parent is a daemon process of the
    // same mode is not counted; a second daemon would be launchd's child, or another job's.
    static int daemonProcesses(const std::string& mode) {
        std::set<pid_t> inMode;
        for (const auto& p : proclist::processesOf(paths::daemonExecutable()))
            if (p.lastArgumentIs(mode)) inMode.insert(p.pid);
        int n = 0;
        for (pid_t pid : inMode) {
            const std::optional<proclist::ProcStat> st = proclist::readProcStat(pid);
            if (st && !inMode.count(st->parent)) ++n;
        }
        return n;
    }

    // `launchctl list` of the installed tool: label → pid column ("-" when not running).
    std::map<std::string, std::string> launchctlList() const {
        installtest::RunResult r = installtest::run({paths::toolFolder() + "/launchctl", "list"},
                                                    installtest::productEnvironment(root_.string()), 20s);
        std::map<std::string, std::string> out;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            const size_t first = line.find('\t'), last = line.rfind('\t');
            if (first != std::string::npos && last != first)
                out[line.substr(last + 1)] = line.substr(0, first);
        }
        return out;
    }

    size_t startsOf(const std::string& label) const {
        return occurrences(testsupport::readText(root_ / "launchd.log"),
                           "launchd: " + label + ": started pid");
    }

    std::thread sampler_;
    std::atomic<bool> stopSampling_{false};
    std::atomic<int> maxRun_{0};
};

TEST_F(JobsComeBack, KilledTogetherTheDaemonJobsAndTheReportServiceAreBackWithoutHelp) {
    std::map<std::string, pid_t> before;
    for (const char* label : kKeptAlive) before[label] = jobPid(label);
    const auto killedAt = std::chrono::steady_clock::now();
    for (const auto& [label, pid] : before) ASSERT_EQ(::kill(pid, SIGKILL), 0) << label;

    const bool back = waitFor(
        [&] {
            for (const auto& [label, pid] : before) {
                const pid_t now = jobPid(label);
                if (now <= 0 || now == pid) return false;
            }
            return daemonProcesses("-run") == 1 && daemonProcesses("-protect") == 1;
        },
        kComeBackBound);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
    ASSERT_TRUE(back) << "the killed jobs were not all running again after " << took << " s\n"
                      << testsupport::readText(root_ / "launchd.log");
    std::cout << "[ measured ] killed -run, -protect and the report service came back in " << took << " s\n";
    RecordProperty("come_back_seconds", std::to_string(took));

    const std::map<std::string, std::string> listed = launchctlList();
    for (const auto& [label, pid] : before) {
        ASSERT_TRUE(listed.count(label)) << label;
        EXPECT_EQ(listed.at(label), std::to_string(jobPid(label)))
            << label << " runs as launchctl list shows";
        EXPECT_TRUE(ended(pid)) << label;
    }

    // A liveness reload of a service launchd has just restarted leaves it running.
    const pid_t report = jobPid(supervise::kReportJobLabel);
    ZemBusinessManager::Peers peers;
    peers.sendBusOnlive = [] { return false; };
    peers.sleep = [](std::chrono::milliseconds) {};
    ZemBusinessManager::restartBusiness("Tamber", peers);
    EXPECT_EQ(jobPid(supervise::kReportJobLabel), report);
    EXPECT_TRUE(testsupport::alive(report));
}

TEST_F(JobsComeBack, CrashLoopIsThrottledAndTheWatchdogsLoadsDoNotHurryIt) {
    const std::string label = supervise::kRunJobLabel;
    const size_t startsBefore = startsOf(label);
    constexpr int kKills = 3;
    std::vector<double> starts;
    int loadsDuringWait = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t pid = jobPid(label);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return jobPid(label) != pid; })) << "launchd did not see the end";
        // The -protect job's check finds the job not running and loads it, as its tick does.
        if (jobPid(label) == 0) {
            ProcessUtil::checkHeartBeatServiceAndLaunch(label);
            ++loadsDuringWait;
        }
        pid_t next = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                next = jobPid(label);
                return next > 0 && next != pid && daemonProcesses("-run") == 1;
            },
            kComeBackBound))
            << "kill " << kill << ": the -run job did not come back";
        starts.push_back(startedAt(next));
    }
    EXPECT_GE(loadsDuringWait, kKills - 1) << "a job killed soon after its start waits out its throttle";
    // Start times count in clock ticks; one tick of slack.
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i] - starts[i - 1], kThrottleSeconds - 0.02) << "restart " << i << " came too soon";
    }
    EXPECT_EQ(startsOf(label), startsBefore + kKills) << "one start per death\n"
                                                      << testsupport::readText(root_ / "launchd.log");
    EXPECT_NE(
        testsupport::readText(root_ / "launchd.log").find(label + ": loaded while it waits out its throttle"),
        std::string::npos);
}

TEST_F(JobsComeBack, UnloadStopsTheDaemonJobsForGood) {
    const pid_t run = jobPid(supervise::kRunJobLabel), protect = jobPid(supervise::kProtectJobLabel);
    // The -protect job's first tick comes at its start and reloads a -run job it finds missing;
    // the next comes a minute later. Unloading once that tick has found -run running leaves the
    // stop alone, as an orderly stop of a product that has run a while.
    const std::string supervision = paths::daemonLogsFolder() + "/HollinExt-Info-1.log";
    ASSERT_TRUE(waitFor(
        [&] {
            return testsupport::readText(supervision).find("check heartBeat is exist") != std::string::npos;
        },
        kComeBackBound))
        << "the -protect job's first tick";
    // Both at once, as an orderly stop of the product does, so neither reloads the other.
    std::thread other([] { supervise::unloadJob(supervise::jobFile(supervise::kProtectJobLabel)); });
    EXPECT_TRUE(supervise::unloadJob(supervise::jobFile(supervise::kRunJobLabel)).ok);
    other.join();
    EXPECT_TRUE(ended(run));
    EXPECT_TRUE(ended(protect));
    EXPECT_EQ(jobPid(supervise::kRunJobLabel), -1);
    EXPECT_EQ(jobPid(supervise::kProtectJobLabel), -1);

    // Past the throttle interval nothing has come back.
    const auto pastThrottle = std::chrono::milliseconds(static_cast<int>((kThrottleSeconds + 3) * 1000));
    EXPECT_FALSE(
        waitFor([] { return daemonProcesses("-run") + daemonProcesses("-protect") > 0; }, pastThrottle))
        << "an unloaded job ran again";
    EXPECT_EQ(jobPid(supervise::kRunJobLabel), -1);
    EXPECT_EQ(jobPid(supervise::kProtectJobLabel), -1);
}

}  // namespace

}  // namespace ravaviza
