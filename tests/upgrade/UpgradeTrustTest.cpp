// Upgrades install only the product's own package signed with the organisation's key: packages
// that are unsigned, signed with another key, altered after signing or of another name, and any
// package where no organisation key is configured, are refused by the engine (one log line why,
// the package deleted, reported as a failed install) before the server list or the installed tree
// change, and by the `installer` stand-in when it is run on them directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "UpgradeFixture.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

namespace fs = std::filesystem;

namespace {

using namespace upgradetest;

constexpr const char* kRefused = "upgrade package refused and deleted: ";

// Changes one byte in the middle of the package's data member, which the signature covers.
void alterDataMember(const fs::path& deb) {
    std::string bytes = testsupport::readText(deb);
    size_t at = 8;  // after "!<arch>\n": members of a 60-byte header and an even-padded body
    while (at + 60 <= bytes.size()) {
        const size_t size = std::stoul(bytes.substr(at + 48, 10));
        if (bytes.compare(at, 8, "data.tar") == 0) {
            bytes[at + 60 + size / 2] ^= 0x5a;
            std::ofstream(deb, std::ios::binary | std::ios::trunc) << bytes;
            return;
        }
        at += 60 + size + (size & 1);
    }
    ADD_FAILURE() << "no data member in " << deb;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

class UpgradeTrustTest : public UpgradeFixture {
  protected:
    void SetUp() override {
        UpgradeFixture::SetUp();
        ASSERT_TRUE(other_.made()) << other_.failure();
        // The machine as it stands: an installed version, its server list, the app folder that a
        // rollback of type 2 would remove first.
        buildPackage("old.deb", "5.1.80");
        installDirectly("old.deb");
        fs::create_directories(paths::machineSupportFolder());
        ASSERT_TRUE(archive::archiveRootObjectToFile(
            archive::Value(archive::Array{archive::Array{std::string("127.0.0.1"), std::string("8441")}}),
            paths::serverConfigFile()));
        servers_ = plistAsJson(paths::serverConfigFile()).dump();
        testsupport::writeFile(root_ / "Applications/RavAviza/keep", "x");
    }

    // Nothing of the machine changed and exactly one line says why the package was refused.
    void expectRefused(const std::string& package, const std::string& why) {
        EXPECT_EQ(installedVersion(), "5.1.80");
        EXPECT_EQ(plistAsJson(paths::serverConfigFile()).dump(), servers_);
        EXPECT_TRUE(fs::exists(root_ / "Applications/RavAviza/keep"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(package)));
        EXPECT_EQ(capturedLog().count(kRefused), 1u);
        EXPECT_EQ(capturedLog().count(kRefused + why), 1u) << joined(capturedLog().lines());
    }

    SigningKey other_{"Someone Else"};
    std::string servers_;
};

TEST_F(UpgradeTrustTest, OnlyTheOrganisationsSignedProductPackageIsInstalled) {
    struct Case {
        const char* label;
        Make make;
        bool alter = false;  // a byte of the signed package changed afterwards
        bool noKey = false;  // the build had no organisation key: no policy under the root
        const char* why;
    };
    const Case cases[] = {
        {"unsigned", Make{.sign = false}, false, false, "it is not signed"},
        {"another key", Make{.signer = &other_}, false, false,
         "it is signed with a key that is not the organisation's"},
        {"altered", Make{}, true, false, "its signature does not verify"},
        {"another package", Make{.name = "ravaviza-other"}, false, false,
         "it is the package \"ravaviza-other\", not \"ravaviza\""},
        {"no key configured", Make{}, false, true, "no organisation key is configured"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        capturedLog().clear();
        const std::string file = "refused" + std::to_string(++n) + ".deb";
        buildPackage(file, "5.1.75", c.make);
        if (c.alter) alterDataMember(served_ / file);
        if (c.noKey) fs::remove_all(root_ / "etc/debsig");

        // The root installer refuses it on its own.
        auto direct = runTool({UPGRADE_INSTALLER, "-pkg", (served_ / file).string(), "-target", "/"});
        ASSERT_TRUE(direct.waitStatus);
        EXPECT_EQ(spawn::exitStatusFromWait(*direct.waitStatus), 3) << direct.output << direct.error;
        EXPECT_NE(direct.error.find(c.why), std::string::npos) << direct.error;
        EXPECT_EQ(installedVersion(), "5.1.80");

        // A server's rollback order of type 2 with a server list in the package address: the engine
        // refuses it before it would remove the app folder or rewrite the list.
        const std::string name = "Refused" + std::to_string(n) + ".pkg";
        writeManifest(itemXml(name, "5.1.75", server_->url("/" + file + "?(10.9.9.9_1,10.9.9.8_2)"),
                              md5Of(served_ / file)));
        std::ofstream(helper_->upgradeInfoFile()) << "<plist version=\"1.0\"><dict/></plist>";
        EXPECT_EQ(helper_->startDownloadXMLAndUpgrade(order(2)), UpgradeOutcome::Refused);
        expectRefused(pkgPath("Refused" + std::to_string(n), "5.1.75"), c.why);
        // Reported as the flow reports a failed install.
        EXPECT_TRUE(capturedLog().has("[startDownloadXMLAndUpgrade]  install Zem failed "));
        EXPECT_FALSE(fs::exists(helper_->upgradeInfoFile()));
        EXPECT_FALSE(capturedLog().contains("start update server ip and port"));
    }
}

TEST_F(UpgradeTrustTest, KeptAndWindowInstallsRefuseAnUnsignedPackage) {
    // The download-only flow keeps the package; its later install refuses it.
    std::string md5 = buildPackage("kept.deb", "5.1.90", Make{.sign = false});
    writeManifest(itemXml("Kept.pkg", "5.1.90", server_->url("/kept.deb?(10.9.9.9_1)"), md5));
    ASSERT_EQ(helper_->startDownloadAndNotInstall(order(1)), UpgradeOutcome::PackageKept);
    EXPECT_FALSE(helper_->installKeptPackage());
    expectRefused(pkgPath("Kept", "5.1.90"), "it is not signed");
    EXPECT_TRUE(fs::exists(helper_->upgradeDataFile()));  // the record stays, as after any failure

    // The window's install step (startRunUpgradeApp) refuses it as well.
    capturedLog().clear();
    std::string shown = buildPackage("window.deb", "5.1.91", Make{.name = "ravaviza-other"});
    const std::string path = pkgPath("Window", "5.1.91");
    fs::copy_file(served_ / "window.deb", path);
    AppModuleModel record = AppModuleModel::initWithData({{"name", "Window.pkg"},
                                                          {"version", "5.1.91"},
                                                          {"url", server_->url("/window.deb?(10.9.9.9_1)")},
                                                          {"md5", shown}});
    EXPECT_FALSE(helper_->startRunUpgradeApp(record, path));
    expectRefused(path, "it is the package \"ravaviza-other\"");

    // The organisation's signed package goes through.
    capturedLog().clear();
    md5 = buildPackage("good.deb", "5.1.92");
    writeManifest(itemXml("Good.pkg", "5.1.92", server_->url("/good.deb?(10.9.9.9_1)"), md5));
    EXPECT_EQ(helper_->startDownloadXMLAndUpgrade(order(1)), UpgradeOutcome::Installed);
    EXPECT_EQ(installedVersion(), "5.1.92");
    EXPECT_FALSE(capturedLog().contains(kRefused));
}

}  // namespace

}  // namespace ravaviza
