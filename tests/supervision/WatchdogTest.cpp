// The -protect job's tick and the -run job's liveness reloads against our launchd in a temporary
// root, with stand-in programs in the places of the real ones. Ticks are called directly.
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "SupervisionRoot.h"
#include "contract/SupportFiles.h"
#include "daemon/localservice/DaemonDefaults.h"
#include "daemon/records/ZemMachineModel.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "daemon/watchdog/ProcessHelper.h"
#include "daemon/watchdog/ProcessUtil.h"
#include "daemon/watchdog/ZemBusinessManager.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/dispatch/Clock.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using hollin::ProcessHelper;
using hollin::ProcessUtil;
using hollin::ZemBusinessManager;

namespace {

using namespace supervisetest;

class Watchdog : public SupervisionRoot {
  protected:
    // A watchdog whose outside calls are counted and whose delayed work is kept, not run.
    ProcessHelper::Environment environment() {
        ProcessHelper::Environment env;
        env.memoryUsage = [this] {
            memoryChecks_.fetch_add(1);
            return memory_.load();
        };
        env.threadCount = [this] { return threads_.load(); };
        env.exitProcess = [this] { exits_.fetch_add(1); };
        env.after = [this](std::chrono::milliseconds, std::function<void()>) { delayed_.fetch_add(1); };
        env.background = [](std::function<void()> work) { work(); };
        env.checkHeartbeatRunning = [this] {
            probes_.fetch_add(1);
            return true;
        };
        env.userName = [] { return std::string("unknown-user-of-no-account"); };
        env.createProtectCore = false;
        return env;
    }

    std::string daemonExe() const { return paths::daemonExecutable(); }

    std::atomic<int> memoryChecks_{0}, exits_{0}, delayed_{0}, probes_{0};
    std::atomic<double> memory_{10.0};
    std::atomic<int32_t> threads_{5};
};

TEST_F(Watchdog, TicksProbeEveryFourthAndCheckMemoryEveryTenthOfAnElevenTickCycle) {
    ProcessHelper helper(environment());
    std::vector<int32_t> counts;
    std::vector<int> probeTicks, memoryTicks;
    for (int minute = 0; minute < 23; ++minute) {
        const int probesBefore = probes_.load(), memoryBefore = memoryChecks_.load();
        counts.push_back(helper.timerCount());
        helper.tick();
        // The probe runs on its own queue: wait until it has run when it was due.
        const bool probeDue = counts.back() > 0 && counts.back() % 4 == 0;
        if (probeDue) {
            ASSERT_TRUE(waitFor([&] { return probes_.load() == probesBefore + 1; })) << minute;
        }
        if (probes_.load() > probesBefore) probeTicks.push_back(minute);
        if (memoryChecks_.load() > memoryBefore) memoryTicks.push_back(minute);
    }
    EXPECT_EQ(counts,
              (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}));
    EXPECT_EQ(probeTicks, (std::vector<int>{4, 8, 15, 19}));
    EXPECT_EQ(memoryTicks, (std::vector<int>{10, 21}));
    EXPECT_EQ(exits_.load(), 0);
    EXPECT_EQ(delayed_.load(), 23) << "no UI app runs: every tick asks again 30 s later";
}

TEST_F(Watchdog, MemoryCheckEndsTheProcessOnlyOverItsLimits) {
    struct Case {
        double memory;
        int32_t threads;
        bool exits;
    } cases[] = {
        {100.0, 49, false}, {100.0, 50, true}, {100.01, 1, true},
        {99.0, 51, true},   {0.0, -1, false},  // figures that could not be read
    };
    for (const Case& c : cases) {
        ProcessHelper helper(environment());
        memory_ = c.memory;
        threads_ = c.threads;
        exits_ = 0;
        helper.checkMemory();
        EXPECT_EQ(exits_.load(), c.exits ? 1 : 0) << c.memory << " MiB, " << c.threads << " threads";
    }
}

TEST_F(Watchdog, KilledRunJobIsStartedAgainOnTheNextTick) {
    startLaunchd();
    placeStandIn(daemonExe());
    writeJob(supervise::kRunJobLabel, {machinePath(daemonExe()), "-run"});
    ASSERT_TRUE(supervise::loadJob(supervise::jobFile(supervise::kRunJobLabel)).ok);
    ASSERT_TRUE(waitFor([] { return ProcessUtil::isZemClientExist(); }));
    const pid_t first = jobPid(supervise::kRunJobLabel);
    ASSERT_GT(first, 0);

    ProcessHelper helper(environment());
    helper.tick();
    EXPECT_EQ(jobPid(supervise::kRunJobLabel), first) << "a running job is left alone";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitFor([] { return jobPid(supervise::kRunJobLabel) == 0; })) << "still loaded, not running";
    EXPECT_FALSE(ProcessUtil::isZemClientExist());

    helper.tick();
    ASSERT_TRUE(
        waitFor([] { return jobPid(supervise::kRunJobLabel) > 0 && ProcessUtil::isZemClientExist(); }));
    EXPECT_NE(jobPid(supervise::kRunJobLabel), first);

    // Unloaded altogether: the tick loads its job file again.
    ASSERT_TRUE(supervise::unloadJob(supervise::jobFile(supervise::kRunJobLabel)).ok);
    EXPECT_EQ(jobPid(supervise::kRunJobLabel), -1);
    helper.tick();
    EXPECT_TRUE(waitFor([] { return jobPid(supervise::kRunJobLabel) > 0; }));
}

TEST_F(Watchdog, RunProcessIsTheRunJobsProcessByItsExecutableAndItsLastArgument) {
    startLaunchd();
    placeStandIn(daemonExe());
    const std::string other = (root_ / "bin/other").string();
    placeStandIn(other);
    const std::string job = supervise::jobFile(supervise::kRunJobLabel);
    struct Case {
        std::vector<std::string> args;
        bool counts;
    } cases[] = {
        {{machinePath(daemonExe()), "-run"}, true},
        {{machinePath(daemonExe()), "-run", "-verbose"}, false},
        {{machinePath(daemonExe()), "-protect"}, false},
        // Another program that names the daemon is not the daemon.
        {{machinePath(other), "-run"}, false},
        {{machinePath(other), machinePath(daemonExe()), "-run"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.args.front() << " " << c.args.back());
        writeJob(supervise::kRunJobLabel, c.args);
        ASSERT_TRUE(supervise::loadJob(job).ok);
        ASSERT_TRUE(waitFor([] { return jobPid(supervise::kRunJobLabel) > 0; }));
        EXPECT_EQ(ProcessUtil::isZemClientExist(), c.counts);
        ASSERT_TRUE(supervise::unloadJob(job).ok);
    }
    // A -run process that launchd does not run for the job is not the job's process.
    const pid_t stray = startProcess(daemonExe(), {"-run"});
    ASSERT_TRUE(waitFor([&] { return proclist::runningProcess(stray, daemonExe()).has_value(); }));
    EXPECT_FALSE(ProcessUtil::isZemClientExist());
    ::kill(stray, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return ended(stray); }));
}

TEST_F(Watchdog, LabelIsFoundAsPartOfALongerLabel) {
    startLaunchd();
    writeJob("com.velmora.Stoven.Daemon.Extra", {"/bin/sleep", "60"});
    ASSERT_TRUE(supervise::loadJob(supervise::jobFile("com.velmora.Stoven.Daemon.Extra")).ok);
    EXPECT_TRUE(ProcessUtil::checkHeartBeatService("com.velmora.Stoven.Daemon"));
    EXPECT_FALSE(ProcessUtil::checkHeartBeatService("com.velmora.Hollin.Daemon"));
    EXPECT_FALSE(ProcessUtil::checkHeartBeatService(""));
}

TEST_F(Watchdog, MissingRunJobFileIsOnlyLogged) {
    startLaunchd();
    ProcessHelper helper(environment());
    helper.tick();
    EXPECT_EQ(jobPid(supervise::kRunJobLabel), -1);
}

// The -protect job stops while the VPN agent's check still waits on the global queue: the check
// then runs after the watchdog is gone and must leave it alone.
TEST_F(Watchdog, AgentCheckQueuedBeforeTheStopLeavesTheGoneWatchdogAlone) {
    const std::string agent = paths::uiAppBundle() + "/Contents/RQL/Nimbrel";
    placeStandIn(agent);
    const pid_t agentPid = startProcess(agent, {});
    std::vector<std::function<void()>> kept;
    std::atomic<int> agentStops{0};
    auto env = environment();
    env.background = [&kept](std::function<void()> work) { kept.push_back(std::move(work)); };
    env.existNimbrel = [&agentStops] { agentStops.fetch_add(1); };
    auto helper = std::make_unique<ProcessHelper>(std::move(env));
    helper->exitNimbrel();
    ASSERT_EQ(kept.size(), 1u);
    helper.reset();
    kept.front()();
    EXPECT_EQ(agentStops.load(), 0);
    ::kill(agentPid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return ended(agentPid); }));
}

// Without an agent running, a tick that would stop it wakes no other thread.
TEST_F(Watchdog, NoAgentRunningQueuesNoCheck) {
    std::vector<std::function<void()>> kept;
    auto env = environment();
    env.background = [&kept](std::function<void()> work) { kept.push_back(std::move(work)); };
    ProcessHelper helper(std::move(env));
    helper.exitNimbrel();
    EXPECT_TRUE(kept.empty());
}

TEST_F(Watchdog, VpnAgentFollowsTheLoginRecordAndTheUiApp) {
    const std::string agent = paths::uiAppBundle() + "/Contents/RQL/Nimbrel";
    placeStandIn(agent);
    placeStandIn(paths::uiAppExecutable());
    auto home = paths::homeFolder("nobody");
    ASSERT_TRUE(home);
    const std::string record = contract::userSupportFolder(*home) + "/" + contract::kLoginArchive;
    struct Case {
        bool record, agentRuns, uiRuns;
        int stops, starts;
        // The agent runs as another user, not as root: the user's own copy (which the user may
        // hold stopped) is not the agent root looks after.
        bool usersCopy = false;
    } cases[] = {
        {false, true, true, 1, 0},      {false, false, true, 0, 0}, {true, true, false, 1, 0},
        {true, true, true, 0, 0},       {true, false, true, 0, 1},  {true, false, false, 0, 0},
        {true, true, true, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "record " << c.record << ", agent " << c.agentRuns << ", UI "
                                          << c.uiRuns << ", a user's copy " << c.usersCopy);
        std::filesystem::remove_all(*home);
        if (c.record) {
            std::filesystem::create_directories(std::filesystem::path(record).parent_path());
            std::ofstream(record) << "x";
        }
        std::vector<pid_t> running;
        if (c.agentRuns) {
            running.push_back(c.usersCopy ? startProcess(agent, {}, {}, 65533) : startProcess(agent, {}));
        }
        // The console user's own tray app.
        if (c.uiRuns) running.push_back(startProcess(paths::uiAppExecutable(), {}, {}, 65534));
        int stops = 0;
        std::vector<std::vector<std::string>> starts;
        ProcessHelper::Environment env = environment();
        env.userName = [] { return std::string("nobody"); };
        env.existNimbrel = [&] { ++stops; };
        env.startApp = [&](const std::string& program, const std::vector<std::string>& args) {
            EXPECT_EQ(program, agent);
            starts.push_back(args);
        };
        ProcessHelper helper(env);
        helper.CheckRQLExistAndLoad();
        EXPECT_EQ(stops, c.stops);
        EXPECT_EQ(starts.size(), static_cast<size_t>(c.starts));
        for (const auto& args : starts) EXPECT_EQ(args, std::vector<std::string>{""});
        for (pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ASSERT_TRUE(waitFor([&] { return ended(pid); }));
        }
    }
}

class Liveness : public Watchdog {
  protected:
    void SetUp() override {
        Watchdog::SetUp();
        startLaunchd();
        for (const char* name : {"Tamber", "Marlet"}) {
            std::string exe = (root_ / "Applications/Hux/Hux.app/Contents/Resources" /
                               (std::string(name) + ".app") / "Contents/MacOS" / name)
                                  .string();
            placeStandIn(exe);
            writeJob(std::string("com.velmora.") + name + ".Daemon", {machinePath(exe), "-run"});
        }
        placeStandIn(daemonExe());
        writeJob(supervise::kProtectJobLabel, {machinePath(daemonExe()), "-protect"});
        for (const char* label :
             {supervise::kReportJobLabel, supervise::kRunnerJobLabel, supervise::kProtectJobLabel}) {
            ASSERT_TRUE(supervise::loadJob(supervise::jobFile(label)).ok);
            ASSERT_TRUE(waitFor([&] { return jobPid(label) > 0; }));
        }
    }

    ZemBusinessManager::Peers peers(bool busLive, bool runnerLive) {
        ZemBusinessManager::Peers p;
        p.sendBusOnlive = [busLive] { return busLive; };
        p.sendBizLongOnlive = [runnerLive] { return runnerLive; };
        p.sleep = [this](std::chrono::milliseconds d) {
            std::lock_guard lock(sleepsMutex_);
            sleeps_.push_back(d);
        };
        return p;
    }

    std::mutex sleepsMutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(Liveness, PeersThatDoNotAnswerAreReloaded) {
    struct Case {
        bool busLive;
        bool runnerLive;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const Case& c : cases) {
        const pid_t report = jobPid(supervise::kReportJobLabel), runner = jobPid(supervise::kRunnerJobLabel);
        const pid_t protect = jobPid(supervise::kProtectJobLabel);
        sleeps_.clear();
        EXPECT_TRUE(ZemBusinessManager::checkBusinessValidation(peers(c.busLive, c.runnerLive)))
            << "the -protect job is listed";
        SCOPED_TRACE(::testing::Message() << "bus " << c.busLive << ", runner " << c.runnerLive);
        ASSERT_TRUE(waitFor(
            [] { return jobPid(supervise::kReportJobLabel) > 0 && jobPid(supervise::kRunnerJobLabel) > 0; }));
        EXPECT_EQ(jobPid(supervise::kReportJobLabel) != report, !c.busLive);
        EXPECT_EQ(jobPid(supervise::kRunnerJobLabel) != runner, !c.runnerLive);
        EXPECT_EQ(jobPid(supervise::kProtectJobLabel), protect) << "a running -protect job is left alone";
        EXPECT_EQ(sleeps_.size(), static_cast<size_t>(!c.busLive + !c.runnerLive));
        for (auto d : sleeps_) EXPECT_EQ(d, std::chrono::seconds(1));
        if (!c.busLive) {
            EXPECT_TRUE(ended(report));
        }
    }
}

TEST_F(Liveness, RestartOfAnUnknownNameDoesNothing) {
    const pid_t report = jobPid(supervise::kReportJobLabel), runner = jobPid(supervise::kRunnerJobLabel);
    for (const char* name : {"", "tamber", "Report", "xMarlet"}) {
        ZemBusinessManager::restartBusiness(name, peers(true, true));
    }
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(jobPid(supervise::kReportJobLabel), report);
    EXPECT_EQ(jobPid(supervise::kRunnerJobLabel), runner);
}

TEST_F(Liveness, DeadOrUnloadedProtectJobIsLoadedAgain) {
    const pid_t protect = jobPid(supervise::kProtectJobLabel);
    ASSERT_TRUE(ZemBusinessManager::isZemClientExist());
    ::kill(protect, SIGKILL);
    ASSERT_TRUE(waitFor([] { return jobPid(supervise::kProtectJobLabel) == 0; }));
    EXPECT_FALSE(ZemBusinessManager::isZemClientExist());
    // Listed but not running: started again, and the liveness task needs no second listing.
    EXPECT_TRUE(ZemBusinessManager::checkBusinessValidation(peers(true, true)));
    ASSERT_TRUE(waitFor([] { return jobPid(supervise::kProtectJobLabel) > 0; }));

    // Not listed: loaded, and the caller is told to look again with startProtectService().
    ASSERT_TRUE(supervise::unloadJob(supervise::jobFile(supervise::kProtectJobLabel)).ok);
    EXPECT_FALSE(ZemBusinessManager::checkBusinessValidation(peers(true, true)));
    ASSERT_TRUE(waitFor([] { return jobPid(supervise::kProtectJobLabel) > 0; }));

    ASSERT_TRUE(supervise::unloadJob(supervise::jobFile(supervise::kProtectJobLabel)).ok);
    ZemBusinessManager::startProtectService();
    EXPECT_TRUE(waitFor([] { return jobPid(supervise::kProtectJobLabel) > 0; }));

    // Without the daemon executable the -protect job counts as gone.
    std::filesystem::remove(daemonExe());
    EXPECT_FALSE(ZemBusinessManager::isZemClientExist());
}

class Watermark : public Watchdog {
  protected:
    void SetUp() override {
        Watchdog::SetUp();
        watermark_ = paths::uiAppResources() + "/Pellin.app/Contents/MacOS/Pellin";
        other_ = paths::under("/opt/other/bin/other");
        placeStandIn(watermark_);
        placeStandIn(other_);
    }
    std::string watermark_;
    std::string other_;
};

TEST_F(Watermark, EveryWatermarkProcessIsKilledOnceAtStartAndImpostorsAreLeftAlone) {
    writeJob(supervise::kWatermarkJobLabel, {machinePath(watermark_)}, {}, false, false);
    const pid_t a = startProcess(watermark_, {});
    const pid_t b = startProcess(watermark_, {"-x"});
    const pid_t impostor = startProcess(other_, {watermark_}, watermark_);

    ProcessHelper helper(environment());
    helper.CheckWaterMarkLoad();
    EXPECT_TRUE(waitFor([&] { return ended(a) && ended(b); })) << "each pid is killed, not only the first";
    EXPECT_EQ(helper.watermarkKills(), 1);

    const pid_t later = startProcess(watermark_, {});
    helper.CheckWaterMarkLoad();
    EXPECT_TRUE(testsupport::alive(later)) << "later ticks only log";
    EXPECT_TRUE(testsupport::alive(impostor));
}

TEST_F(Watermark, ConsoleUserKillRequiresSomeoneOtherThanRoot) {
    struct Case {
        std::string user;  // empty: nobody signed in
        bool kills;
    } cases[] = {{"", false}, {"root", false}, {"nobody", true}};
    for (const Case& c : cases) {
        std::filesystem::remove_all(root_ / "run");
        if (!c.user.empty()) signInAtScreen(c.user);
        const pid_t pid = startProcess(watermark_, {});
        ProcessHelper helper(environment());
        helper.launchZem(2);
        EXPECT_EQ(waitFor([&] { return ended(pid); }, c.kills ? 10s : 300ms), c.kills) << "user " << c.user;
        ::kill(pid, SIGKILL);
    }
}

TEST_F(Watermark, StoppedWatermarkIsLoadedOnlyWhenItsSwitchExists) {
    startLaunchd();
    writeJob(supervise::kWatermarkJobLabel, {machinePath(watermark_)}, {}, true, false);
    ProcessHelper helper(environment());
    helper.CheckWaterMarkLoad();
    EXPECT_EQ(jobPid(supervise::kWatermarkJobLabel), -1) << "no switch file: not loaded";

    // A copy another user runs is that user's: it neither keeps root's job from loading nor is
    // killed as root's.
    const pid_t usersCopy = startProcess(watermark_, {}, {}, 65534);
    std::filesystem::create_directories(paths::machineSupportFolder());
    std::ofstream(paths::machineSupportFolder() + "/watermark.archive") << "x";
    helper.CheckWaterMarkLoad();
    EXPECT_TRUE(waitFor([] { return jobPid(supervise::kWatermarkJobLabel) > 0; }));
    EXPECT_TRUE(testsupport::alive(usersCopy));
    ::kill(usersCopy, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return ended(usersCopy); }));
}

}  // namespace

TEST_F(Watchdog, CloudSwitchIsOnOnlyForTheText1) {
    const std::string file = paths::machineSupportFolder() + "/" + contract::kCloudSwitchArchive;
    fs::create_directories(paths::machineSupportFolder());
    EXPECT_FALSE(ProcessHelper::checkQznSwitch());
    for (const auto& [value, on] :
         std::vector<std::pair<archive::Value, bool>>{{archive::Value("1"), true},
                                                      {archive::Value("0"), false},
                                                      {archive::Value(int64_t{1}), false}}) {
        ASSERT_TRUE(archive::archiveRootObjectToFile(value, file));
        EXPECT_EQ(ProcessHelper::checkQznSwitch(), on);
    }
}

TEST_F(Watchdog, LaunchCheckVendsTheLocalServiceUnlessOutsideWithoutTheUiAndNotAutoRun) {
    fs::create_directories(paths::under("/etc"));
    fs::create_directories(paths::machineSupportFolder());
    std::ofstream(paths::under("/etc/resolv.conf")) << "nameserver 8.8.8.8\n";
    struct Case {
        const char* name;
        bool fresh;       // a record answered within 600 s
        const char* dns;  // the company's name servers of the record
        const char* netType;
        bool uiRunning;
        bool notAutoRun;
        bool answer;
        std::vector<bool> service;  // vend (true) or invalidate (false) calls
        int sleeps;
    } cases[] = {
        {"inside", true, "8.8.8.8||10.0.0.2", "0", false, false, true, {true}, 0},
        {"outside with the UI", true, "10.0.0.1||10.0.0.2", "0", true, false, true, {true}, 0},
        {"outside", true, "10.0.0.1||10.0.0.2", "0", false, false, true, {}, 0},
        {"outside, not a development machine",
         true,
         "10.0.0.1||10.0.0.2",
         "1",
         false,
         true,
         false,
         {false},
         0},
        {"stale record, no answer", false, "10.0.0.1||10.0.0.2", "0", false, true, false, {false}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service::setDaemonDefault(service::kNotAutoRunKey,
                                              archive::Value(int64_t{c.notAutoRun ? 1 : 0})));
        hollin::ZemMachineManager machines;
        hollin::ZemMachineModel record;
        record.netType = c.netType;
        record.machineType = "2";
        record.domainsOfDNS = c.dns;
        record.lastRequestTime = c.fresh ? 1'700'000'000.0 : 1'699'000'000.0;
        ASSERT_TRUE(machines.saveMachineInfoToLocal(record));
        ProcessHelper::Environment env = environment();
        int sleeps = 0;
        std::chrono::seconds slept{0};
        std::vector<bool> service;
        env.sleep = [&](std::chrono::seconds d) {
            ++sleeps;
            slept += d;
        };
        dispatch::ManualClock clock(dispatch::WallTime(std::chrono::seconds(1'700'000'100)));
        env.clock = &clock;
        env.uiAppRunning = [&] { return c.uiRunning; };
        env.localServiceConnection = [&](bool vend) { service.push_back(vend); };
        env.machines = &machines;
        ProcessHelper helper(env);
        EXPECT_EQ(helper.checkLaunchZem(), c.answer);
        EXPECT_EQ(service, c.service);
        EXPECT_EQ(sleeps, c.sleeps) << "at most 15 s in steps of 2 s";
        EXPECT_EQ(slept, std::chrono::seconds(c.sleeps ? 15 : 0));
        helper.removeNotification();
        helper.removeNotification();  // once
    }
}

TEST_F(Watchdog, AskingForTheNetworkStateAgainForgetsTheLastAnswer) {
    ProcessHelper helper(environment());
    helper.getNetworkLocationFinish(dispatch::Notification{});
    EXPECT_TRUE(helper.isNetLocReqFinish());
    helper.getNetworkstateAndMachineType();
    EXPECT_FALSE(helper.isNetLocReqFinish());
}

}  // namespace ravaviza
