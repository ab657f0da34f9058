// An upgrade through the real path: the installed package's daemon gets an upgrade order from the
// test management server, starts the installed upgrade app, which fetches the next version's
// package, checks it, rewrites the server list from the package address and installs it with dpkg;
// the new version's jobs then report the new version in their heartbeat. Before that, the same
// server orders packages that are unsigned, signed with another key and of another name: each is
// refused with one line why and deleted, and nothing of the machine changes. An upgrade whose dpkg
// is killed is finished by the product; upgrades in a row each check their result and leave no package.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "PackageRoot.h"
#include "framework/encoding/MD5.h"
#include "platform/archive/KeyedArchive.h"
#include "tests/support/PortServer.h"
#include "upgrade/engine/UpgradeRules.h"

namespace ravaviza {

namespace {

using namespace installtest;
using Json = nlohmann::json;

std::string md5Of(const fs::path& path) {
    const std::string bytes = testsupport::readText(path);
    return MD5::MD5HexDigest({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// The heartbeats the server recorded, each as the client version in its head.
std::vector<std::string> heartbeatVersions(const fs::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || j.value("path", "") != "yj/heartbeat" || !j.contains("head")) continue;
        if (j["head"].contains("zemVer")) out.push_back(j["head"]["zemVer"].get<std::string>());
    }
    return out;
}

size_t linesWith(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class PackageUpgrade : public PackageRoot {
  protected:
    // The management server's script: an upgrade command of this sequence, its order naming the
    // manifest.
    void orderUpgrade(int seq, const std::string& manifest) {
        std::ofstream(work_.file("script.json"))
            << Json{{"commands", {{{"cmdType", 1}, {"cmdSeq", seq}, {"deadline", 0}}}},
                    {"upgrade", {{"upType", 1}, {"updateURL", manifest}, {"md5", ""}}}}
                   .dump();
    }
    std::string upgradeLog() {
        return testsupport::readText(paths::daemonLogsFolder() + "/Perrow-Info-1.log");
    }
    // The management server (answering as script.json says, its requests in requests.jsonl) and
    // the HTTP server of the folder "served".
    void startServers() {
        fs::create_directories(served_);
        if (!fs::exists(work_.file("script.json"))) std::ofstream(work_.file("script.json")) << "{}";
        http_ = std::make_unique<testsupport::PortServer>(
            std::vector<std::string>{RAVAVIZA_PYTHON, UPGRADE_HTTP_SERVER, "--dir", served_.string(), "--log",
                                     work_.file("http.log")});
        ASSERT_GT(http_->port(), 0);
        base_ = "http://127.0.0.1:" + std::to_string(http_->port());
        zem_ = std::make_unique<testsupport::PortServer>(std::vector<std::string>{
            RAVAVIZA_PYTHON, ZEM_TEST_SERVER, "--proto-path", ZEM_PROTO_PYTHON_DIR, "--script",
            work_.file("script.json"), "--log", work_.file("requests.jsonl"), "--quiet"});
        ASSERT_GT(zem_->port(), 0);
        zemPort_ = std::to_string(zem_->port());
    }
    // The machine's state before the install: that server, a heartbeat one second after the -run
    // job starts (then each minute), the network type that reaches every server.
    void writeMachineState() {
        fs::create_directories(paths::machineSupportFolder());
        ASSERT_TRUE(archive::archiveRootObjectToFile(machineServers(), paths::serverConfigFile()));
        RunResult state =
            run({RAVAVIZA_PYTHON, "-c",
                 "import os, sys\n"
                 "sys.path.insert(0, sys.argv[1])\n"
                 "from keyed_archive import write_archive as write\n"
                 "root = sys.argv[2]\n"
                 "write(os.path.join(root, 'Library/Application Support/RavAviza/record_server.archive'),\n"
                 "      ('ZemNetworkInfoModel', {'networkType': 2, 'record_server': '', 'record_port': 0}))\n"
                 "write(os.path.join(root, 'Users/.AllUsers/RavAviza/RavAviza.EXE$/config.archive'),\n"
                 "      [('ZemConfigModel', {'configType': 7, 'configValue': '1'})])\n",
                 TEST_SERVER_DIR, root_.path()},
                baseEnvironment());
        ASSERT_EQ(state.status, 0) << state.output;
    }
    archive::Value machineServers() const {
        return archive::Array{archive::Array{std::string("127.0.0.1"), zemPort_},
                              archive::Array{std::string("127.0.0.1"), zemPort_}};
    }
    // Serves the package and a manifest naming it (item "ravaviza"), its address carrying the
    // management server as the server list; returns the manifest's address.
    std::string publish(const fs::path& deb, const std::string& manifest) {
        fs::copy_file(deb, served_ / deb.filename(), fs::copy_options::overwrite_existing);
        std::ofstream(served_ / manifest)
            << "<updates><item name=\"ravaviza\" version=\"" << packageField(deb, "Version") << "\" url=\""
            << base_ << "/" << deb.filename().string() << "?(127.0.0.1_" << zemPort_ << ",127.0.0.1_"
            << zemPort_ << ")\" md5=\"" << md5Of(deb)
            << "\" cmd=\"\" action=\"1\" runAs=\"root\" os=\"linux\"/></updates>";
        return base_ + "/" + manifest;
    }
    // The packages the upgrade app keeps in its folder.
    std::vector<std::string> keptPackages() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths::appUpgradeFolder(), ec))
            if (e.path().extension() == ".pkg") out.push_back(e.path().filename().string());
        return out;
    }
    // Waits until the server has a heartbeat reporting the version.
    ::testing::AssertionResult heartbeatReports(const std::string& version) {
        if (testsupport::eventually(
                [&] {
                    auto versions = heartbeatVersions(work_.file("requests.jsonl"));
                    return !versions.empty() && versions.back() == version;
                },
                90s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited for a heartbeat reporting " << version << ":\n"
                                             << testsupport::readText(work_.file("requests.jsonl"));
    }

    testsupport::TempFolder work_{"rav-upgrade-work", 0755};
    fs::path served_ = work_.file("served");
    std::unique_ptr<testsupport::PortServer> http_, zem_;
    std::string base_, zemPort_;
};

TEST_F(PackageUpgrade, ServerOrderedUpgradeInstallsOnlyTheSignedNextPackageAndTheHeartbeatReportsIt) {
    const fs::path current = builtPackage();
    const fs::path next = builtPackage("next");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(next.empty());
    const std::string nextVersion = packageField(next, "Version");
    ASSERT_NE(nextVersion, RAVAVIZA_BUNDLE_VERSION);

    // The package and its manifest, served over HTTP, and the management server: an upgrade command
    // in every heartbeat reply (acted on once, by its sequence), its order naming the manifest; the
    // first orders name refused packages.
    ASSERT_NO_FATAL_FAILURE(startServers());
    const fs::path served = served_;
    const std::string base = base_;
    orderUpgrade(1, base + "/refused-unsigned.xml");
    const fs::path requests = work_.file("requests.jsonl");
    const std::string zemPort = zemPort_;
    fs::copy_file(next, served / next.filename());
    // The package address names the server list the upgrade leaves: the same server, and a domain
    // server the machine did not have before.
    std::ofstream(served / "update.xml")
        << "<updates><item name=\"ravaviza\" version=\"" << nextVersion << "\" url=\"" << base << "/"
        << next.filename().string() << "?(127.0.0.1_" << zemPort << ",127.0.0.1_" << zemPort
        << ",127.0.0.9_9)\" md5=\"" << md5Of(next)
        << "\" cmd=\"\" action=\"1\" runAs=\"root\" os=\"linux\"/></updates>";
    const archive::Value servers = machineServers();
    ASSERT_NO_FATAL_FAILURE(writeMachineState());

    // Packages that are not the organisation's signed product package, each in a manifest whose
    // package address carries a server list.
    struct Refused {
        const char* file;
        const char* why;
    };
    const Refused refused[] = {
        {"unsigned", "it is not signed"},
        {"otherkey", "it is signed with a key that is not the organisation's"},
        {"othername", "it is the package \"ravaviza-other\", not \"ravaviza\""},
    };
    for (const Refused& r : refused) {
        const fs::path deb = fs::path(PACKAGES_DIR) / "refused" / (std::string(r.file) + ".deb");
        fs::copy_file(deb, served / deb.filename());
        std::ofstream(served / ("refused-" + std::string(r.file) + ".xml"))
            << "<updates><item name=\"" << r.file << ".pkg\" version=\"" << nextVersion << "\" url=\"" << base
            << "/" << deb.filename().string() << "?(127.0.0.9_9,127.0.0.9_9)\" md5=\"" << md5Of(deb)
            << "\" cmd=\"\" action=\"1\" runAs=\"root\" os=\"linux\"/></updates>";
    }

    ASSERT_EQ(installFirst(current), "");
    ASSERT_EQ(installedVersion(), RAVAVIZA_BUNDLE_VERSION);

    // Each refused order: one line why, reported as a failed install, the package deleted, the
    // version and the server list as they were.
    const std::string refusedLine = "upgrade package refused and deleted: ";
    int seq = 1;
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.file);
        if (seq > 1) orderUpgrade(seq, base + "/refused-" + r.file + ".xml");
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return linesWith(upgradeLog(), "[startDownloadXMLAndUpgrade]  install Zem failed ") ==
                       size_t(seq);
            },
            150s))
            << "waited for the upgrade app to refuse order " << seq << "\nupgrade app log:\n"
            << upgradeLog() << "\nhttp requests:\n"
            << testsupport::readText(work_.file("http.log"));
        const std::string log = upgradeLog();
        EXPECT_EQ(linesWith(log, refusedLine), size_t(seq)) << log;
        EXPECT_EQ(linesWith(log, refusedLine + r.why), 1u) << log;
        EXPECT_FALSE(fs::exists(paths::appUpgradeFolder() + "/" + r.file + "_" + nextVersion + ".pkg"));
        EXPECT_EQ(installedVersion(), RAVAVIZA_BUNDLE_VERSION);
        auto kept = archive::unarchiveObjectWithFile(paths::serverConfigFile());
        ASSERT_TRUE(kept) << kept.error;
        EXPECT_EQ(*kept.value, servers);
        ++seq;
    }
    orderUpgrade(seq, base + "/update.xml");

    // The order reaches the installed upgrade app, which installs the next package.
    ASSERT_TRUE(testsupport::eventually([&] { return installedVersion() == nextVersion; }, 150s))
        << "installed: " << installedVersion() << "\nhttp requests:\n"
        << testsupport::readText(work_.file("http.log")) << "\nupgrade app log:\n"
        << testsupport::readText(paths::daemonLogsFolder() + "/Perrow-Info-1.log");
    // The list from the package address replaced the machine's.
    auto written = archive::unarchiveObjectWithFile(paths::serverConfigFile());
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(*written.value,
              archive::Value(archive::Array{archive::Array{std::string("127.0.0.1"), zemPort},
                                            archive::Array{std::string("127.0.0.1"), zemPort},
                                            archive::Array{std::string("127.0.0.9"), std::string("9")}}));
    // The new version's -run job reports it.
    EXPECT_TRUE(heartbeatReports(nextVersion));
    const auto versions = heartbeatVersions(requests);
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.front(), RAVAVIZA_BUNDLE_VERSION);
}

// The pids of the dpkg processes working on this root.
std::vector<pid_t> dpkgOf(const std::string& root) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec).filename() != "dpkg") continue;
        std::string cmdline = testsupport::readText(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find("--root=" + root + " ") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// dpkg SIGKILLed during the postinst of a server-ordered upgrade (as a stop of the supervisor's
// service did) leaves the package half-configured: the upgrade app finishes the install itself,
// logs it, removes the package it installed, and the heartbeat reports the version dpkg installed.
TEST_F(PackageUpgrade, DpkgKilledMidUpgradeIsFinishedByTheProductAndReportedAsDpkgRecordsIt) {
    const fs::path current = builtPackage();
    const fs::path slow = builtPackage("slow");
    ASSERT_FALSE(slow.empty());
    const std::string next = packageField(slow, "Version");
    ASSERT_NO_FATAL_FAILURE(startServers());
    ASSERT_NO_FATAL_FAILURE(writeMachineState());
    const std::string manifest = publish(slow, "update.xml");
    ASSERT_EQ(installFirst(current), "");
    orderUpgrade(1, manifest);

    const fs::path started = root_.file("postinst-started");
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(started); }, 150s))
        << "waited for the upgrade's postinst\nupgrade app log:\n"
        << upgradeLog();
    const std::vector<pid_t> dpkg = dpkgOf(root_.path());
    ASSERT_FALSE(dpkg.empty()) << "no dpkg on " << root_.path();
    fs::remove(started);
    for (pid_t pid : dpkg) ::kill(pid, SIGKILL);
    // Let the postinst (the orphaned one, and the one the product runs again) go on.
    std::ofstream(root_.file("postinst-go")) << "";

    ASSERT_TRUE(testsupport::eventually([&] { return installedVersion() == next; }, 150s))
        << "waited for dpkg to record " << next << " installed\nupgrade app log:\n"
        << upgradeLog();
    EXPECT_TRUE(fs::exists(started)) << "the product did not run the postinst again";
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const std::string log = upgradeLog();
            return linesWith(log, "interrupted install of ravaviza " + next + " found (half-configured)") ==
                       1 &&
                   linesWith(log, "interrupted install of ravaviza finished: " + next + " installed") == 1;
        },
        60s))
        << upgradeLog();
    EXPECT_TRUE(testsupport::eventually([&] { return keptPackages().empty(); }, 60s))
        << testing::PrintToString(keptPackages());
    EXPECT_TRUE(heartbeatReports(next));
}

// Four server-ordered upgrades in a row: each is installed, each upgrade app logs its result
// check although the version it installs starts a new upgrade app, and no package stays behind.
TEST_F(PackageUpgrade, FourUpgradesInARowEachLogTheirCheckAndLeaveNoPackage) {
    std::vector<fs::path> series;
    for (const auto& e : fs::directory_iterator(fs::path(PACKAGES_DIR) / "series"))
        series.push_back(e.path());
    ASSERT_EQ(series.size(), 4u);
    std::sort(series.begin(), series.end(), [](const fs::path& a, const fs::path& b) {
        return upgraderules::compareVersions(packageField(a, "Version"), packageField(b, "Version")) < 0;
    });
    ASSERT_NO_FATAL_FAILURE(startServers());
    ASSERT_NO_FATAL_FAILURE(writeMachineState());
    ASSERT_EQ(installFirst(builtPackage()), "");

    int seq = 1;
    for (const fs::path& deb : series) {
        const std::string version = packageField(deb, "Version");
        SCOPED_TRACE(version);
        orderUpgrade(seq, publish(deb, "update-" + std::to_string(seq) + ".xml"));
        const std::string check = " v5 check version " + version + "   " + version;
        ASSERT_TRUE(testsupport::eventually(
            [&] { return installedVersion() == version && linesWith(upgradeLog(), check) == 1; }, 150s))
            << "installed: " << installedVersion() << "\nupgrade app log:\n"
            << upgradeLog();
        EXPECT_TRUE(testsupport::eventually([&] { return keptPackages().empty(); }, 60s))
            << testing::PrintToString(keptPackages());
        EXPECT_TRUE(heartbeatReports(version));
        ++seq;
    }
}

}  // namespace

}  // namespace ravaviza
