// What a -protect tick costs as the machine runs more processes: with the -run job running under
// our launchd and the UI app, the VPN agent and the watermark app followed, a tick reads the same
// per-process records of /proc with 200 more processes running as with none. And what the daemon's
// jobs' checks of each other cost while the other job's process runs: neither launchd nor /proc.
#include <signal.h>

#include <fstream>
#include <functional>
#include <future>

#include "SupervisionRoot.h"
#include "contract/SupportFiles.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "daemon/watchdog/ProcessHelper.h"
#include "daemon/watchdog/ProcessUtil.h"
#include "daemon/watchdog/ZemBusinessManager.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using hollin::ProcessHelper;
using hollin::ProcessUtil;
using hollin::ZemBusinessManager;

namespace {

using namespace supervisetest;

constexpr uid_t kNobody = 65534;

class ProtectTickCost : public SupervisionRoot {
  protected:
    ProcessHelper::Environment environment() {
        ProcessHelper::Environment env;
        env.memoryUsage = [] { return 10.0; };
        env.threadCount = [] { return 5; };
        env.exitProcess = [] {};
        env.after = [this](std::chrono::milliseconds, std::function<void()>) { ++delayed_; };
        env.background = [](std::function<void()> work) { work(); };
        env.checkHeartbeatRunning = [] { return true; };
        env.userName = [] { return std::string("nobody"); };
        env.existNimbrel = [this] { ++agentStops_; };
        env.startApp = [this](const std::string&, const std::vector<std::string>&) { ++agentStarts_; };
        env.createProtectCore = false;
        return env;
    }

    // The per-process records of /proc one tick reads.
    static uint64_t readsOfATick(ProcessHelper& helper) {
        const uint64_t before = proclist::processRecordsRead();
        helper.tick();
        return proclist::processRecordsRead() - before;
    }

    // Our launchd runs the -run job (the daemon's stand-in); its pid, or 0 when it did not start.
    pid_t startRunJob() {
        const std::string daemon = paths::daemonExecutable();
        placeStandIn(daemon);
        writeJob(supervise::kRunJobLabel, {machinePath(daemon), "-run"});
        if (!supervise::loadJob(supervise::jobFile(supervise::kRunJobLabel)).ok ||
            !waitFor([] { return ProcessUtil::isZemClientExist(); }))
            return 0;
        return jobPid(supervise::kRunJobLabel);
    }

    int delayed_ = 0, agentStops_ = 0, agentStarts_ = 0;
};

TEST_F(ProtectTickCost, ATickReadsNoMoreOfProcWithManyMoreProcessesRunning) {
    startLaunchd();
    const pid_t runJob = startRunJob();
    ASSERT_GT(runJob, 0);

    // The console user runs the UI app and the VPN agent, and is signed in to the product.
    signInAtScreen("nobody");
    placeStandIn(paths::uiAppExecutable());
    const std::string agent = paths::vpnAgentExecutable();
    placeStandIn(agent);
    auto home = paths::homeFolder("nobody");
    ASSERT_TRUE(home);
    const std::string record = contract::userSupportFolder(*home) + "/" + contract::kLoginArchive;
    fs::create_directories(fs::path(record).parent_path());
    std::ofstream(record) << "x";
    // The watermark app is installed as a job and runs at the start: the first tick kills it.
    const std::string watermark = paths::watermarkAppExecutable();
    placeStandIn(watermark);
    writeJob(supervise::kWatermarkJobLabel, {machinePath(watermark)}, {}, false);
    const pid_t watermarkPid = startProcess(watermark, {});

    ProcessHelper helper(environment());
    startProcess(paths::uiAppExecutable(), {}, {}, kNobody);
    startProcess(agent, {});
    helper.tick();
    EXPECT_TRUE(waitFor([&] { return ended(watermarkPid); })) << "the first tick kills the watermark app";

    const uint64_t alone = readsOfATick(helper);
    std::vector<pid_t> others;
    for (int i = 0; i < 200; ++i) others.push_back(startProcess("/bin/sleep", {"600"}));
    const uint64_t crowded = readsOfATick(helper);
    EXPECT_LE(crowded, alone) << "200 more processes made the tick read more of /proc";

    // The tick still saw everything it follows: nothing was reloaded, started or stopped.
    EXPECT_EQ(jobPid(supervise::kRunJobLabel), runJob);
    EXPECT_EQ(delayed_, 0) << "the UI app was seen running";
    EXPECT_EQ(agentStarts_, 0);
    EXPECT_EQ(agentStops_, 0);
    for (pid_t pid : others) ::kill(pid, SIGKILL);
}

// The -protect tick's check of the -run job, and the -run job's liveness check of the -protect job.
TEST_F(ProtectTickCost, ARunningJobIsCheckedWithoutAskingLaunchdOrReadingProcUntilItsProcessEnds) {
    struct Case {
        const char* label;
        const char* mode;
        std::function<void()> check;
        std::function<bool()> runs;
    } cases[] = {
        {supervise::kRunJobLabel, "-run",
         [] { ProcessUtil::checkHeartBeatServiceAndLaunch(supervise::kRunJobLabel); },
         [] { return ProcessUtil::isZemClientExist(); }},
        {supervise::kProtectJobLabel, "-protect",
         [] {
             if (!ZemBusinessManager::checkBusinessValidation({})) ZemBusinessManager::startProtectService();
         },
         [] { return ZemBusinessManager::isZemClientExist(); }},
    };
    startLaunchd();
    placeStandIn(paths::daemonExecutable());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        writeJob(c.label, {machinePath(paths::daemonExecutable()), c.mode});
        ASSERT_TRUE(supervise::loadJob(supervise::jobFile(c.label)).ok);
        ASSERT_TRUE(waitFor(c.runs));
        const pid_t job = jobPid(c.label);
        c.check();

        // With launchd stopped, a check that asked it would wait out the client's 15 s limit; one
        // that does not returns in milliseconds, so 12 s holds on a loaded machine.
        ASSERT_EQ(::kill(launchd_, SIGSTOP), 0);
        const uint64_t before = proclist::processRecordsRead();
        auto check = std::async(std::launch::async, c.check);
        const bool answered = check.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
        ::kill(launchd_, SIGCONT);
        check.wait();
        EXPECT_TRUE(answered) << "the check asked launchd while the job's process ran";
        EXPECT_EQ(proclist::processRecordsRead() - before, 0u) << "the check read the held process in /proc";
        EXPECT_EQ(jobPid(c.label), job) << "a running job is left alone";

        // Once that process has ended the check asks launchd again, and the job runs again.
        ASSERT_EQ(::kill(job, SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return jobPid(c.label) != job; }));
        c.check();
        EXPECT_TRUE(waitFor([&] {
            const pid_t now = jobPid(c.label);
            return now > 0 && now != job && c.runs();
        }));
    }
}

}  // namespace

}  // namespace ravaviza
