// The tray-app checks (the -protect job's, the file monitor's, the scheduler's) count only the copy
// run by the user at the screen: bob's tray app, left running in a session switched away from, does not stand
// in for alice's.
#include <signal.h>

#include "SupervisionRoot.h"
#include "contract/SupportFiles.h"
#include "daemon/filemonitor/ZemFileMonitor.h"
#include "daemon/scheduler/CommonTimerManager.h"
#include "daemon/watchdog/ProcessHelper.h"

namespace ravaviza {

using hollin::ProcessHelper;

namespace {

using namespace supervisetest;

constexpr uid_t kAlice = 65534;  // nobody
constexpr uid_t kBob = 1;        // daemon

class ScreenUserApp : public SupervisionRoot {
  protected:
    void SetUp() override {
        SupervisionRoot::SetUp();
        placeStandIn(paths::uiAppExecutable());
        placeStandIn(agent_);
        // alice is signed in to the product: the VPN agent follows her tray app.
        auto home = paths::homeFolder("nobody");
        ASSERT_TRUE(home);
        const std::string record = contract::userSupportFolder(*home) + "/" + contract::kLoginArchive;
        fs::create_directories(fs::path(record).parent_path());
        std::ofstream(record) << "x";
        signInAtScreen("nobody");
    }

    ProcessHelper::Environment environment() {
        ProcessHelper::Environment env;
        env.background = [](std::function<void()> work) { work(); };
        env.after = [](std::chrono::milliseconds, std::function<void()>) {};
        env.userName = [] { return std::string("nobody"); };
        env.existNimbrel = [this] { ++agentStops_; };
        env.startApp = [this](const std::string& program, const std::vector<std::string>&) {
            if (program == agent_) ++agentStarts_;
        };
        env.createProtectCore = false;
        return env;
    }

    const std::string agent_ = paths::uiAppBundle() + "/Contents/RQL/Nimbrel";
    int agentStops_ = 0, agentStarts_ = 0;
};

TEST_F(ScreenUserApp, OnlyTheScreenUsersTrayAppCounts) {
    ProcessHelper helper(environment());
    struct Case {
        const char* who;
        std::vector<uid_t> trayApps;
        bool counts;
    } cases[] = {
        {"nobody's", {}, false},
        {"bob's only", {kBob}, false},
        {"root's only", {0}, false},
        {"alice's beside bob's", {kBob, kAlice}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        agentStarts_ = 0;
        std::vector<pid_t> running;
        for (uid_t uid : c.trayApps) running.push_back(startProcess(paths::uiAppExecutable(), {}, {}, uid));
        EXPECT_EQ(ProcessHelper::isUserAppExist(), c.counts);
        EXPECT_EQ(hollin::ZemProcessChecks().isUserAppExist(), c.counts) << "the file monitor's check";
        EXPECT_EQ(hollin::CommonTimerManager::isUserAppExist(), c.counts) << "the scheduler's check";
        EXPECT_EQ(helper.ifExistHuxUI(), c.counts);
        // The VPN agent is started for alice only once her own tray app runs.
        helper.CheckRQLExistAndLoad();
        EXPECT_EQ(agentStarts_, c.counts ? 1 : 0);
        for (pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ASSERT_TRUE(waitFor([&] { return ended(pid); }));
        }
    }
}

}  // namespace

}  // namespace ravaviza
