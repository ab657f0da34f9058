// The daemon's rules for a sibling that does not answer: which program or job is started, how long
// it waits, and the log lines in between, in the order they happen.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger/LogSink.h"
#include "daemon/siblings/ZemIPCManager.h"
#include "platform/ipc/NamedConnection.h"
#include "platform/paths/Paths.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

using hollin::ZemIPCManager;

namespace fs = std::filesystem;

namespace {

// One record of what the manager did: "start <program> <args>", "pause <ms>" or "log <line>".
class Events : public common::LogSink {
  public:
    void writeLog(const std::string& message, unsigned long) override {
        if (message.rfind("[ZemIPCManager] ", 0) == 0) add("log " + message.substr(16));
    }
    void flush() override {}
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

Events& events() {
    static Events* sink = [] {
        auto* s = new Events;  // the process log must live to the end of the process
        common::setProcessLog(*s);
        return s;
    }();
    return *sink;
}

class PeerRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        ZemIPCManager::Options o;
        o.lookupTimeout = std::chrono::seconds(1);
        o.callTimeout = std::chrono::seconds(5);
        o.sleep = [](std::chrono::milliseconds d) { events().add("pause " + std::to_string(d.count())); };
        o.startApp = [](const std::string& path, const std::vector<std::string>& args) {
            std::string line = "start " + fs::path(path).filename().string();
            for (const auto& a : args) line += " " + fs::path(a).filename().string();
            events().add(line);
        };
        peers_ = std::make_unique<ZemIPCManager>(o);
        events().take();
    }

    static void place(const std::string& file) { testsupport::writeFile(file, "x", 0755); }

    testsupport::TempRoot root_{"peer-recovery"};
    std::unique_ptr<ZemIPCManager> peers_;
};

const char* const kTamberJob = "com.velmora.Tamber.Daemon.plist";
const char* const kMarletJob = "com.velmora.Marlet.Daemon.plist";

TEST_F(PeerRecovery, AMissingPeerIsStartedOrReloadedOnceAndTheCallDroppedWhenItStaysAway) {
    const std::string tamber = paths::uiAppResources() + "/Tamber.app/Contents/MacOS/Tamber";
    const std::string jobs = paths::launchDaemonsFolder() + "/";
    struct Case {
        const char* name;
        std::function<void(ZemIPCManager&)> call;
        std::string file;  // the program or job the rule starts
        std::vector<std::string> withFile;
        std::vector<std::string> withoutFile;
    };
    const std::vector<Case> cases = {
        {"reportDebugLog",
         [](ZemIPCManager& m) { m.reportDebugLog(); },
         tamber,
         {"log Tamber proccess isn't running ", "start Tamber -run", "pause 5000",
          "log Tamber process has stop."},
         {"log Tamber proccess isn't running ", "log Tamber file is not exist "}},
        {"reportPolicyState",
         [](ZemIPCManager& m) { m.reportPolicyState(nlohmann::json::array()); },
         jobs + kTamberJob,
         {"log Tamber proccess isn't running ", std::string("start launchctl unload ") + kTamberJob,
          "pause 2000", std::string("start launchctl load ") + kTamberJob, "pause 5000",
          "log Tamber file is not exist reload launchctl process ", "log Tamber process has stop."},
         {"log Tamber proccess isn't running ", "log Tamber file is not exist "}},
        {"excutePolicy",
         [](ZemIPCManager& m) { m.excutePolicy(std::nullopt); },
         jobs + kMarletJob,
         {std::string("start launchctl unload ") + kMarletJob, "pause 2000",
          std::string("start launchctl load ") + kMarletJob, "pause 5000",
          "log Marlet file is not exist reload launchctl", "log Marlet policy IPC failed "},
         {"log Marlet file is not exist "}},
        {"restartSchemePolicy",
         [](ZemIPCManager& m) { m.restartSchemePolicy(); },
         jobs + kMarletJob,
         {std::string("start launchctl load ") + kMarletJob, "pause 5000", "log Marlet policy IPC failed "},
         {"log Marlet file is not exist "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(c.file, ec);
        c.call(*peers_);
        EXPECT_EQ(events().take(), c.withoutFile);
        place(c.file);
        c.call(*peers_);
        EXPECT_EQ(events().take(), c.withFile);
        fs::remove(c.file, ec);
    }
}

TEST_F(PeerRecovery, LivenessProbesAnswerWhetherThePeerSaysLive) {
    struct Case {
        const char* connection;
        const char* selector;
        std::function<bool(ZemIPCManager&)> probe;
        std::string peer;    // names the peer in the log lines
        std::string caller;  // names the probe in the failure line
    };
    const std::vector<Case> cases = {
        {ZemIPCManager::kReportLiveConnection, "responseLiveOfBus",
         [](ZemIPCManager& m) { return m.sendBusOnlive(); }, "Tamber", "sendBusOnlive"},
        {ZemIPCManager::kPolicyRunConnection, "responseLiveOfBiz",
         [](ZemIPCManager& m) { return m.sendBizLongOnlive(); }, "Marlet", "sendBizLongOnlive"},
    };
    // The runner is installed (its job file is there), only not answering.
    place(paths::launchDaemonsFolder() + "/" + kMarletJob);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const std::string& peer = c.peer;
        EXPECT_FALSE(c.probe(*peers_));
        EXPECT_EQ(events().take(), std::vector<std::string>{"log " + peer + " process has stop."});
        for (const char* answer : {"live", "dead"}) {
            ipc::VendedObject o;
            o.add(c.selector, [answer](const archive::Array&) -> std::optional<archive::Value> {
                return archive::Value(answer);
            });
            auto vended = ipc::NamedConnection::vend(c.connection, std::move(o));
            ASSERT_TRUE(vended);
            EXPECT_EQ(c.probe(*peers_), std::string(answer) == "live");
            EXPECT_EQ(events().take(), std::vector<std::string>{"log " + peer + " proccess is running."});
        }
        ipc::VendedObject silent;  // vended without the selector: the call fails and is logged
        auto vended = ipc::NamedConnection::vend(c.connection, std::move(silent));
        ASSERT_TRUE(vended);
        EXPECT_FALSE(c.probe(*peers_));
        const auto lines = events().take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "log " + peer + " proccess is running.");
        EXPECT_EQ(lines[1].rfind("log " + c.caller + ". exception: ", 0), 0u) << lines[1];
    }
}

// A machine without the policy runner (neither its job file nor its program) hears of it once, not
// at every liveness check; once the runner is installed, and again after it goes, the checks speak
// as before.
TEST_F(PeerRecovery, RunnerNotInstalledIsLoggedOnceAcrossChecks) {
    const std::string absent =
        "log Marlet is not installed (no job file, no program): policies are not run until it is";
    auto check = [this] {
        const bool live = peers_->sendBizLongOnlive();
        const bool valid = peers_->schemePolicyOnlive();
        return std::make_pair(live, valid);
    };
    EXPECT_EQ(check(), std::make_pair(false, true));
    EXPECT_EQ(events().take(), std::vector<std::string>{absent});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(check(), std::make_pair(false, true));
        EXPECT_EQ(events().take(), std::vector<std::string>{}) << "check " << i;
    }
    const std::string job = paths::launchDaemonsFolder() + "/" + kMarletJob;
    place(job);
    EXPECT_EQ(check(), std::make_pair(false, true));
    EXPECT_EQ(events().take(),
              (std::vector<std::string>{"log Marlet process has stop.", "log Marlet file is not exist ",
                                        "log Marlet timer policy IPC failed"}));
    fs::remove(job);
    check();
    EXPECT_EQ(events().take(), std::vector<std::string>{absent});
}

}  // namespace

}  // namespace ravaviza
