// An upgrade through the real path: the installed package's daemon gets an upgrade order from the
// test management server, starts the installed upgrade app, which fetches the next version's
// package, checks it, rewrites the server list from the package address and installs it with dpkg;
// the new version's jobs then report the new version in their heartbeat. Before that, the same
// server orders packages that are unsigned, signed with another key and of another name: each is
// refused with one line why and deleted, and nothing of the machine changes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "PackageRoot.h"
#include "framework/encoding/MD5.h"
#include "platform/archive/KeyedArchive.h"
#include "tests/support/PortServer.h"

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

    testsupport::TempFolder work_{"rav-upgrade-work", 0755};
};

TEST_F(PackageUpgrade, ServerOrderedUpgradeInstallsOnlyTheSignedNextPackageAndTheHeartbeatReportsIt) {
    const fs::path current = builtPackage();
    const fs::path next = builtPackage("next");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(next.empty());
    const std::string nextVersion = packageField(next, "Version");
    ASSERT_NE(nextVersion, RAVAVIZA_BUNDLE_VERSION);

    // The package and its manifest, served over HTTP.
    const fs::path served = work_.file("served");
    fs::create_directories(served);
    fs::copy_file(next, served / next.filename());
    testsupport::PortServer http(
        {RAVAVIZA_PYTHON, UPGRADE_HTTP_SERVER, "--dir", served.string(), "--log", work_.file("http.log")});
    ASSERT_GT(http.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(http.port());

    // The management server: an upgrade command in every heartbeat reply (acted on once, by its
    // sequence), its order naming the manifest; the first orders name refused packages.
    const fs::path script = work_.file("script.json");
    const fs::path requests = work_.file("requests.jsonl");
    orderUpgrade(1, base + "/refused-unsigned.xml");
    testsupport::PortServer zem({RAVAVIZA_PYTHON, ZEM_TEST_SERVER, "--proto-path", ZEM_PROTO_PYTHON_DIR,
                                 "--script", script.string(), "--log", requests.string(), "--quiet"});
    ASSERT_GT(zem.port(), 0);
    const std::string zemPort = std::to_string(zem.port());
    // The package address names the server list the upgrade leaves: the same server, and a domain
    // server the machine did not have before.
    std::ofstream(served / "update.xml")
        << "<updates><item name=\"ravaviza\" version=\"" << nextVersion << "\" url=\"" << base << "/"
        << next.filename().string() << "?(127.0.0.1_" << zemPort << ",127.0.0.1_" << zemPort
        << ",127.0.0.9_9)\" md5=\"" << md5Of(next)
        << "\" cmd=\"\" action=\"1\" runAs=\"root\" os=\"linux\"/></updates>";

    // The machine's state before the install: the server, a heartbeat one second after the -run
    // job starts (then each minute), the network type that reaches every server.
    const archive::Value servers = archive::Array{archive::Array{std::string("127.0.0.1"), zemPort},
                                                  archive::Array{std::string("127.0.0.1"), zemPort}};
    fs::create_directories(paths::machineSupportFolder());
    ASSERT_TRUE(archive::archiveRootObjectToFile(servers, paths::serverConfigFile()));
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
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            auto versions = heartbeatVersions(requests);
            return !versions.empty() && versions.back() == nextVersion;
        },
        90s))
        << testsupport::readText(requests);
    const auto versions = heartbeatVersions(requests);
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.front(), RAVAVIZA_BUNDLE_VERSION);
}

}  // namespace

}  // namespace ravaviza
