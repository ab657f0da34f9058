// The installed daemon and report service started over damaged state: the supervision log's file
// replaced by a folder and a cache temporary that a killed save left behind. Each program moves
// aside or removes what it cannot use, logs it once, and keeps working.
#include "../install/InstalledTreeSupport.h"
#include "SupervisionRoot.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "tests/support/DamagedEntries.h"

namespace ravaviza {

namespace {

using namespace supervisetest;

using testsupport::occurrences;

class InstalledDamagedState : public SupervisionRoot {};

TEST_F(InstalledDamagedState, DaemonAndReportServiceHealWhatTheyFindDamagedAtStart) {
    if (::getuid() != 0) GTEST_SKIP() << "the daemon and its launchd run as root";
    std::vector<std::string> env = installtest::productEnvironment(root_.string());
    env.push_back("DESTDIR=" + root_.string());
    const installtest::RunResult installed =
        installtest::run({CMAKE_COMMAND, "--install", RAVAVIZA_TEST_BINARY_DIR, "--prefix", "/"}, env);
    ASSERT_EQ(installed.status, 0) << installed.output;
    placeStandIn(paths::uiAppExecutable());
    placeStandIn(paths::uiAppResources() + "/Marlet.app/Contents/MacOS/Marlet");
    signInAtScreen("nobody");

    // The supervision log's first file is a folder; the cache holds a save's temporary whose
    // writer is gone.
    const std::string logs = paths::daemonLogsFolder();
    ASSERT_TRUE(testsupport::plantDamage(testsupport::Damage::Folder, logs + "/HollinExt-Info-1.log", {}));
    const pid_t gone = testsupport::endedPid();
    const std::string cache = paths::localLibraryFolder() + "/Logs/RavAviza/v5/cache";
    const std::string temporary = cache + "/.save-" + std::to_string(gone) + "-20261209000000-macscript";
    testsupport::writeFile(temporary, "half a report");

    startLaunchd(paths::toolFolder() + "/launchd", true);
    const installtest::RunResult install = installtest::run({paths::daemonExecutable(), "-install"},
                                                            installtest::productEnvironment(root_.string()));
    EXPECT_EQ(install.status, 1) << install.output;

    const std::string supervision = logs + "/HollinExt-Info-1.log";
    EXPECT_TRUE(waitFor(
        [&] {
            return fs::is_regular_file(fs::symlink_status(supervision)) &&
                   testsupport::readText(supervision).find("[checkHeartBeatTimer]") != std::string::npos;
        },
        60s))
        << "the -protect job's first tick in " << supervision;
    const std::string text = testsupport::readText(supervision);
    EXPECT_EQ(occurrences(text,
                          "[RotatingLogger] HollinExt-Info-1.log was not a regular file; moved it aside to "
                          "HollinExt-Info-1.log.damaged-"),
              1u)
        << text;
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().filename().string().rfind("HollinExt-Info-1.log.damaged-", 0) != 0) continue;
        ++aside;
        EXPECT_EQ(testsupport::readText(entry.path() / "kept"), "kept");
    }
    EXPECT_EQ(aside, 1u);

    const std::string reportLog = logs + "/Tamber-Info-1.log";
    EXPECT_TRUE(waitFor([&] { return !fs::exists(fs::symlink_status(temporary)); }, 60s))
        << "the report service's start did not remove " << temporary;
    EXPECT_TRUE(waitFor(
        [&] {
            return occurrences(
                       testsupport::readText(reportLog),
                       "[DataReportManager] removed 1 cache temporary left by a writer that stopped") == 1;
        },
        30s))
        << testsupport::readText(reportLog);
}

}  // namespace

}  // namespace ravaviza
