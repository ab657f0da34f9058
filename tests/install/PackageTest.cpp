// The product's Debian package installed, checked and removed through dpkg in a temporary root:
// its control data, lintian's verdict, what its postinst starts, the server list it brings, and
// what purge and the uninstaller's order leave behind.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "PackageRoot.h"
#include "contract/ConnectionNames.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Plist.h"
#include "platform/ipc/Endpoint.h"
#include "platform/ipc/NamedConnection.h"
#include "uninstaller/helper/Helper.h"

namespace ravaviza {

namespace {

using namespace installtest;

TEST(Package, IsNamedAndVersionedByDebianRulesAndDependsOnItsLibraries) {
    const fs::path deb = builtPackage();
    ASSERT_FALSE(deb.empty()) << "no package in " << PACKAGES_DIR;
    EXPECT_EQ(packageField(deb, "Package"), "ravaviza");
    EXPECT_EQ(packageField(deb, "Version"), RAVAVIZA_BUNDLE_VERSION);
    const std::string arch = packageField(deb, "Architecture");
    EXPECT_EQ(deb.filename().string(), "ravaviza_" RAVAVIZA_BUNDLE_VERSION "_" + arch + ".deb");
    // Computed from the programs' libraries: the C library, Qt, libcurl, OpenSSL, SQLite, libplist;
    // and the checker of upgrade signatures.
    const std::string depends = packageField(deb, "Depends");
    for (const char* lib :
         {"libc6 ", "libqt6widgets6", "libcurl4", "libssl3", "libsqlite3-0", "libplist", "debsig-verify"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from Depends: " << depends;
    // The product's own libraries come with it and are no dependency.
    EXPECT_EQ(depends.find("Calix"), std::string::npos) << depends;
    RunResult contents = run({"/usr/bin/dpkg-deb", "-c", deb.string()}, baseEnvironment());
    for (const char* file :
         {"./Applications/Hux/Hux.app/Contents/Info.plist",
          "./Applications/Hux/Hux.app/Contents/Frameworks/libCalix.so",
          "./Applications/Hux/Hux.app/Contents/Resources/Perrow.app/Contents/Frameworks/libCalix.so",
          "./usr/libexec/ravaviza/launchd", "./usr/sbin/ravaviza-servers",
          "./usr/share/doc/ravaviza/copyright"})
        EXPECT_NE(contents.output.find(file), std::string::npos) << file;
}

constexpr const char* kRunnerLabel = "com.velmora.Marlet.Daemon";
constexpr const char* kStandInPackage = "ravaviza-policy-runner-standin";

// The policy runner is outside the product: its program and job come in the stand-in's package
// only, which takes any version of the product, so a server-ordered upgrade of the product never
// waits for it.
TEST(Package, PolicyRunnerStandInIsAPackageOfItsOwn) {
    const fs::path product = builtPackage();
    const fs::path standIn = builtPackage("standin");
    ASSERT_FALSE(product.empty());
    ASSERT_FALSE(standIn.empty()) << "no stand-in package in " << PACKAGES_DIR << "/standin";
    EXPECT_EQ(packageField(standIn, "Package"), kStandInPackage);
    EXPECT_EQ(packageField(standIn, "Version"), RAVAVIZA_BUNDLE_VERSION);
    const std::string depends = packageField(standIn, "Depends");
    EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )ravaviza(,|$)"))) << depends;
    EXPECT_EQ(packageField(standIn, "Recommends"), "");

    const std::string resources = "./Applications/Hux/Hux.app/Contents/Resources/";
    const std::vector<std::string> runnerFiles{resources + "Marlet.app/Contents/MacOS/Marlet",
                                               resources + kRunnerLabel + ".plist"};
    const std::string productFiles =
        run({"/usr/bin/dpkg-deb", "-c", product.string()}, baseEnvironment()).output;
    const std::string standInFiles =
        run({"/usr/bin/dpkg-deb", "-c", standIn.string()}, baseEnvironment()).output;
    for (const std::string& file : runnerFiles) {
        EXPECT_EQ(productFiles.find(file), std::string::npos) << file << " is in the product's package";
        EXPECT_NE(standInFiles.find(file), std::string::npos) << file << " is not in the stand-in's package";
    }
    EXPECT_NE(standInFiles.find("./usr/share/doc/ravaviza-policy-runner-standin/copyright"),
              std::string::npos);
}

TEST(Package, LintianFindsNoError) {
    for (const char* folder : {"", "standin"}) {
        const fs::path deb = builtPackage(folder);
        ASSERT_FALSE(deb.empty()) << folder;
        RunResult r =
            run({"/usr/bin/lintian", "--tag-display-limit", "0", deb.string()}, baseEnvironment(), 280s);
        ASSERT_NE(r.status, -2) << "lintian took too long";
        ASSERT_NE(r.status, 127) << "lintian is not installed (scripts/install-deps.sh installs it)";
        EXPECT_FALSE(std::regex_search(r.output, std::regex("(^|\n)E: "))) << deb << "\n" << r.output;
    }
}

struct ListedJob {
    std::string pid;  // "-" when not running
    int status = 0;   // the last exit status
};

class PackageInstall : public PackageRoot {
  protected:
    // `launchctl list` of the root's supervisor, by label.
    std::map<std::string, ListedJob> listedJobs() {
        RunResult r = run({paths::toolFolder() + "/launchctl", "list"}, productEnvironment(root_.path()));
        std::map<std::string, ListedJob> jobs;
        std::istringstream lines(r.output);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            ListedJob job;
            std::string label;
            if (fields >> job.pid >> job.status >> label) jobs[label] = job;
        }
        return jobs;
    }
    // The jobs that do not run and last ended with a failure, one "label status" a line.
    std::string failingJobs() {
        std::string out;
        for (const auto& [label, job] : listedJobs())
            if (job.pid == "-" && job.status != 0) out += label + " " + std::to_string(job.status) + "\n";
        return out;
    }
};

TEST_F(PackageInstall, PostinstRunsTheInstallerUnderTheSupervisorAndEveryProgramFindsItsLibraries) {
    ASSERT_EQ(installFirst(builtPackage()), "");
    EXPECT_EQ(installedVersion(), RAVAVIZA_BUNDLE_VERSION);
    // `Hollin -install` ran: the job files are in place and the jobs loaded.
    for (const char* label :
         {"com.velmora.Stoven.Daemon", "com.velmora.Hollin.Daemon", "com.velmora.Tamber.Daemon"}) {
        EXPECT_TRUE(fs::exists(paths::launchDaemonsFolder() + "/" + label + ".plist")) << label;
    }
    RunResult listed = run({paths::toolFolder() + "/launchctl", "list"}, productEnvironment(root_.path()));
    for (const char* label :
         {"com.velmora.Stoven.Daemon", "com.velmora.Hollin.Daemon", "com.velmora.Tamber.Daemon"})
        EXPECT_NE(listed.output.find(label), std::string::npos) << listed.output;
    // The UI app's Info.plist carries the package's version.
    auto info = archive::readPlistFile(paths::uiAppBundle() + "/Contents/Info.plist", 1u << 20);
    ASSERT_TRUE(info.ok());
    const archive::Value* version = info->find("CFBundleVersion");
    ASSERT_TRUE(version && version->string());
    EXPECT_EQ(*version->string(), RAVAVIZA_BUNDLE_VERSION);
    // Every ELF file the package and the installer put there resolves every library.
    const std::vector<fs::path> files = elfFiles(root_.path());
    EXPECT_NE(std::find(files.begin(), files.end(), fs::path(paths::upgradeAppExecutable())), files.end());
    for (const fs::path& file : files) {
        RunResult ldd = run({"/usr/bin/ldd", file.string()}, baseEnvironment());
        EXPECT_EQ(ldd.output.find("not found"), std::string::npos) << file << "\n" << ldd.output;
    }
}

archive::Value serverList(std::initializer_list<std::pair<const char*, const char*>> servers) {
    archive::Array list;
    for (const auto& [host, port] : servers)
        list.push_back(archive::Array{std::string(host), std::string(port)});
    return archive::Value(list);
}

TEST_F(PackageInstall, BuiltInServerListIsWrittenOnFirstInstallAndNeverOverwritten) {
    const fs::path deb = builtPackage("servers");
    ASSERT_FALSE(deb.empty());
    ASSERT_EQ(installFirst(deb), "");
    auto written = archive::unarchiveObjectWithFile(paths::serverConfigFile());
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(*written.value, serverList({{"127.0.0.7", "8441"}, {"127.0.0.8", "8442"}}));

    // The machine's list changes (the user's server sheet, an upgrade's address); installing the
    // package again keeps it.
    const archive::Value chosen = serverList({{"10.9.8.7", "443"}, {"10.9.8.7", "443"}});
    ASSERT_TRUE(archive::archiveRootObjectToFile(chosen, paths::serverConfigFile()));
    RunResult r = install(deb);
    ASSERT_EQ(r.status, 0) << r.output;
    auto kept = archive::unarchiveObjectWithFile(paths::serverConfigFile());
    ASSERT_TRUE(kept) << kept.error;
    EXPECT_EQ(*kept.value, chosen);
}

// The jobs ran: the upgrade app's copy vends its connection, the daemon opened its policy-database
// port (the last of its names, which a listing taken earlier would miss) and wrote its log.
void waitForTheProductToRun(const std::string& root) {
    for (const std::string& socket :
         {ipc::socketPath(ipc::ServiceKind::Connection, "RavAviza_upgrade_connection"),
          ipc::socketPath(ipc::ServiceKind::MessagePort, contract::kPolicyDatabasePort)})
        EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(socket); }, 90s)) << socket;
    EXPECT_TRUE(fs::exists(paths::daemonLogsFolder() + "/Hollin-Info-1.log")) << root;
}

// A clean install of the product alone: no runner job (the runner is not installed), and no job
// that fails once the product runs.
TEST_F(PackageInstall, CleanInstallListsNoFailingJob) {
    ASSERT_EQ(installFirst(builtPackage()), "");
    waitForTheProductToRun(root_.path());
    auto jobs = listedJobs();
    for (const char* label :
         {"com.velmora.Stoven.Daemon", "com.velmora.Hollin.Daemon", "com.velmora.Tamber.Daemon"})
        EXPECT_EQ(jobs.count(label), 1u) << label;
    EXPECT_EQ(jobs.count(kRunnerLabel), 0u);
    EXPECT_FALSE(fs::exists(paths::launchDaemonsFolder() + "/" + kRunnerLabel + ".plist"));
    EXPECT_EQ(failingJobs(), "");
}

// With the stand-in's package the runner's job runs and answers the daemon's liveness call; removing
// the package unloads the job and takes its job file, and purging the product leaves nothing.
TEST_F(PackageInstall, RunnerStandInPackageRunsTheRunnerJob) {
    const fs::path product = builtPackage();
    const fs::path standIn = builtPackage("standin");
    ASSERT_FALSE(standIn.empty());
    RunResult r = dpkg({"--unpack", product.string(), standIn.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    launchd_ = startLaunchd(root_.path());
    ASSERT_TRUE(testsupport::eventually([&] { return launchdAnswers(root_.path()); }, 30s));
    r = dpkg({"--configure", "ravaviza", kStandInPackage});
    ASSERT_EQ(r.status, 0) << r.output;

    const std::string job = paths::launchDaemonsFolder() + "/" + kRunnerLabel + ".plist";
    EXPECT_TRUE(fs::exists(job));
    auto runs = [&] {
        const auto jobs = listedJobs();
        const auto runner = jobs.find(kRunnerLabel);
        return runner != jobs.end() && runner->second.pid != "-";
    };
    EXPECT_TRUE(testsupport::eventually(runs, 60s)) << "waited for the runner job to run";
    auto proxy = ipc::ConnectionProxy::lookup("RavAviza_policy_run_connection");
    ASSERT_TRUE(proxy) << "the runner stand-in vends no connection";
    auto live = proxy->call("responseLiveOfBiz", {}, 10s);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live.value && live.value->string());
    EXPECT_EQ(*live.value->string(), "live");
    waitForTheProductToRun(root_.path());
    EXPECT_EQ(failingJobs(), "");

    r = dpkg({"--remove", kStandInPackage});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(listedJobs().count(kRunnerLabel), 0u);
    EXPECT_FALSE(fs::exists(job));
    EXPECT_FALSE(fs::exists(paths::uiAppResources() + "/Marlet.app"));
    r = dpkg({"--purge", "ravaviza"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(testsupport::eventually([&] { return processesOfRoot(root_.path()).empty(); }, 20s));
    EXPECT_EQ(difference(before_, listing()), "");
}

TEST_F(PackageInstall, PurgeLeavesTheTreeAsItWasBefore) {
    ASSERT_EQ(installFirst(builtPackage()), "");
    RunResult r;
    waitForTheProductToRun(root_.path());
    r = dpkg({"--purge", "ravaviza"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(installedVersion(), "");
    // The supervisor and every program of the product have ended.
    EXPECT_TRUE(testsupport::eventually([&] { return processesOfRoot(root_.path()).empty(); }, 20s));
    EXPECT_EQ(difference(before_, listing()), "");
}

TEST_F(PackageInstall, UninstallerOrderLeavesOnlyWhatItKeepsAndPurgeTheRest) {
    ASSERT_EQ(installFirst(builtPackage()), "");
    RunResult r;
    waitForTheProductToRun(root_.path());
    const std::set<std::string> installed = listing();

    // The helper's operations in the order the uninstaller app sends them.
    {
        wendle::Helper helper;
        int answered = 0;
        auto count = [&answered](int32_t) { ++answered; };
        helper.fetchHomeDirectory(root_.file("root"));
        helper.unloadAllServiceProcessWithCompletion(count);
        helper.closedZemUpgradeProcessWithCompletion(count);
        helper.closedZemOtherProcessWithCompletion(count);
        helper.closedZemProcessWithCompletion(count);
        helper.deleteZemResourcesCacheWithCompletion(count);
        helper.deleteZemLogsWithCompletion(count);
        helper.removeZemAppWithCompletion(count);
        EXPECT_EQ(answered, 7);
    }
    // What the uninstaller keeps: the job files it only unloads, its own log, its own app, the
    // package's files outside the UI app (the supervisor, its tools, the unit, the upgrade key's
    // policy), the supervisor's sockets, and the folders around what it removed.
    const std::vector<std::string> keptPrefixes{"Library/LaunchDaemons",
                                                "Library/Logs/RavAvizaUninstaller",
                                                "Applications/Quillet.app",
                                                "usr/",
                                                "etc/debsig",
                                                "var/run/ravaviza"};
    const std::set<std::string> keptFolders{
        "Applications", "Library",         "Library/Logs", "Library/Application Support",
        "Users",        "Users/.AllUsers", "usr",          "etc"};
    const std::set<std::string> after = listing();
    for (const std::string& path : after) {
        const bool ownLog = path.starts_with("Library/Logs/RavAvizaUninstaller");
        EXPECT_TRUE(before_.count(path) || installed.count(path) || ownLog)
            << "new after the uninstaller: " << path;
        const bool kept = before_.count(path) || keptFolders.count(path) ||
                          std::any_of(keptPrefixes.begin(), keptPrefixes.end(),
                                      [&](const std::string& prefix) { return path.starts_with(prefix); });
        EXPECT_TRUE(kept) << "left by the uninstaller: " << path;
    }
    for (const char* gone : {"Applications/Hux", "Library/Application Support/RavAviza",
                             "Library/Logs/RavAviza", "Users/.AllUsers/RavAviza"})
        EXPECT_EQ(after.count(gone), 0u) << gone;

    r = dpkg({"--purge", "ravaviza"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(testsupport::eventually([&] { return processesOfRoot(root_.path()).empty(); }, 20s));
    EXPECT_EQ(difference(before_, listing()), "");
}

}  // namespace

}  // namespace ravaviza
