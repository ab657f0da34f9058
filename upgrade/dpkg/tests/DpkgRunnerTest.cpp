// How dpkg is run for an upgrade (the transient unit's argument vector and its fallback), what the
// product reads of dpkg's record, and what the upgrade app mends at its start: an install dpkg did
// not finish (with a real dpkg on a temporary root) and packages left in the upgrade folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/device/InstalledPackage.h"
#include "tests/support/TempRoot.h"
#include "upgrade/dpkg/InterruptedInstall.h"

namespace ravaviza::dpkgrun {

namespace {

namespace fs = std::filesystem;
using common::PackageStatus;

TEST(PackageStatus, ReadsStateAndTheVersionFullyInstalled) {
    struct Case {
        const char* output;
        const char* state;
        bool interrupted;
        std::optional<std::string> installed;
    };
    const Case cases[] = {
        {"install ok installed\n5.2.1.101\n\n", "installed", false, "5.2.1.101"},
        {"install ok triggers-pending\n5.2.1.101\n\n", "triggers-pending", false, "5.2.1.101"},
        // An upgrade stopped in its postinst: the files are the new version's, the machine runs
        // what was configured last.
        {"install ok half-configured\n5.2.1.102\n5.2.1.101\n", "half-configured", true, "5.2.1.101"},
        {"install ok unpacked\n5.2.1.102\n5.2.1.101\n", "unpacked", true, "5.2.1.101"},
        {"install reinstreq half-installed\n5.2.1.102\n5.2.1.101\n", "half-installed", true, "5.2.1.101"},
        // A first install stopped before it was ever configured: no version is installed.
        {"install ok unpacked\n5.2.1.102\n\n", "unpacked", true, std::nullopt},
        {"deinstall ok config-files\n5.2.1.101\n\n", "config-files", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        auto status = PackageStatus::parse(c.output);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, c.state);
        EXPECT_EQ(status->interrupted(), c.interrupted);
        EXPECT_EQ(status->installedVersion(), c.installed);
    }
    EXPECT_FALSE(PackageStatus::parse(""));
    EXPECT_FALSE(PackageStatus::parse("install ok\n1.0\n"));
}

TEST(DpkgCommand, RunsInATransientUnitOnlyWhereSystemdRuns) {
    const std::vector<std::string> command = dpkgCommand("/", {"-i", "--", "/tmp/x/package.deb"});
    EXPECT_EQ(command, (std::vector<std::string>{"dpkg", "--root=/", "-i", "--", "/tmp/x/package.deb"}));
    // Under another root the scripts run unchrooted there.
    EXPECT_EQ(dpkgCommand("/srv/r", {"--configure", "--", "ravaviza"}),
              (std::vector<std::string>{"dpkg", "--root=/srv/r", "--force-script-chrootless", "--configure",
                                        "--", "ravaviza"}));

    Host systemd{true, "/usr/bin/systemd-run", "/usr/bin/systemctl"};
    EXPECT_EQ(
        wrapped(systemd, "ravaviza-install-7-9", command, {kDeferRestart}),
        (std::vector<std::string>{"/usr/bin/systemd-run", "--collect", "--wait", "--pipe", "--quiet",
                                  "--unit=ravaviza-install-7-9", "-p", "Description=RavAviza package install",
                                  "-p", "TimeoutStopSec=600", "--setenv=RAVAVIZA_SUPERVISOR_RESTART=deferred",
                                  "--", "dpkg", "--root=/", "-i", "--", "/tmp/x/package.deb"}));
    // Elsewhere the command runs as it is, and no supervisor restart is attempted.
    Host plain{false, "/usr/bin/systemd-run", "/usr/bin/systemctl"};
    EXPECT_EQ(wrapped(plain, "ravaviza-install-7-9", command, {kDeferRestart}), command);
    EXPECT_FALSE(restartSupervisor(plain));

    const std::string a = unitName("install"), b = unitName("install");
    EXPECT_TRUE(a.starts_with("ravaviza-install-" + std::to_string(::getpid()) + "-")) << a;
    EXPECT_NE(a, b);
}

TEST(DpkgCommand, AProductRootOtherThanSlashIsNeverTheMachinesSystemd) {
    testsupport::TempRoot root;
    fs::create_directories(root.file("run/systemd/system"));
    EXPECT_FALSE(detectHost().systemd);
}

// A child that holds an fcntl write lock on the file (as dpkg holds its database's) until told.
class LockHolder {
  public:
    explicit LockHolder(const std::string& path) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(done[1]);
            ::close(ready[0]);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            char c = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        release_ = done[1];
        char c = 0;
        locked_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

TEST(DpkgBusy, TellsWhenDpkgHoldsItsDatabase) {
    testsupport::TempFolder root;
    fs::create_directories(root.file("var/lib/dpkg"));
    EXPECT_FALSE(busy(root.path()));
    for (const char* lock : {"lock", "lock-frontend"}) {
        SCOPED_TRACE(lock);
        LockHolder holder(root.file(std::string("var/lib/dpkg/") + lock));
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(busy(root.path()));
    }
    EXPECT_FALSE(busy(root.path()));
}

TEST(InstallingLock, ANewerHolderWaitsForTheOneThatInstalls) {
    testsupport::TempFolder folder;
    const std::string path = folder.file("installing.lock");
    fileio::UniqueFd installing = holdLock(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(installing);
    int waited = 0;
    EXPECT_FALSE(holdLock(path, std::chrono::milliseconds(300), [&] { ++waited; }));
    EXPECT_EQ(waited, 1);
    installing.reset();
    EXPECT_TRUE(holdLock(path, std::chrono::milliseconds(0)));
}

TEST(LeftOverPackages, OnlyRegularPackagesOfTheInstalledVersionAreRemoved) {
    testsupport::TempFolder folder;
    const fs::path d = folder.file("AppUpgrade");
    fs::create_directories(d / "ravaviza_1.0.3.pkg");  // a folder, not a package
    for (const char* name : {"ravaviza_1.0.3.pkg", "my_app_1.0.3.pkg", "ravaviza_1.0.2.pkg",
                             "ravaviza_1.0.4.pkg", "ZemUpgrade.data", "zemupdate.plist"})
        if (!fs::exists(d / name)) std::ofstream(d / name) << "x";
    fs::remove_all(d / "ravaviza_1.0.3.pkg");
    std::ofstream(d / "ravaviza_1.0.3.pkg") << "installed";
    const fs::path outside = folder.file("outside_1.0.3.pkg");
    std::ofstream(outside) << "not ours";
    fs::create_symlink(outside, d / "link_1.0.3.pkg");
    fs::create_directory(d / "dir_1.0.3.pkg");

    std::vector<std::string> lines;
    EXPECT_EQ(removeInstalledPackages(d, "1.0.3", [&](const std::string& l) { lines.push_back(l); }), 2u);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"ravaviza_1.0.2.pkg", "ravaviza_1.0.4.pkg", "ZemUpgrade.data",
                                           "zemupdate.plist", "link_1.0.3.pkg", "dir_1.0.3.pkg"}));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(removeInstalledPackages(d, "", {}), 0u);
}

// An installer ended midway leaves its private copy beside the packages: it goes at the next
// start, the packages and anything a link leads to stay.
TEST(LeftOverPackages, PrivateCopiesOfEndedInstallersAreRemoved) {
    testsupport::TempFolder folder;
    const fs::path d = folder.file("AppUpgrade");
    const fs::path copy = d / (std::string(kPrivateCopyPrefix) + "a1B2c3");
    fs::create_directories(copy);
    std::ofstream(copy / "package.deb") << "copy";
    std::ofstream(d / "ravaviza_1.0.4.pkg") << "kept";
    const fs::path outside = folder.makeFolder("outside");
    std::ofstream(outside / "package.deb") << "not ours";
    fs::create_directory_symlink(outside, d / (std::string(kPrivateCopyPrefix) + "link"));

    std::vector<std::string> lines;
    EXPECT_EQ(removePrivateCopies(d, [&](const std::string& l) { lines.push_back(l); }), 1u);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(d / "ravaviza_1.0.4.pkg"));
    EXPECT_TRUE(fs::exists(outside / "package.deb"));
    EXPECT_EQ(lines.size(), 1u);
}

// A real dpkg on a temporary root and a small package whose postinst fails until a file exists.
class InterruptedInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* dir :
             {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "var/log"})
            fs::create_directories(root_.file(dir));
        std::ofstream(root_.file("var/lib/dpkg/status")) << "";
        std::ofstream(root_.file("var/lib/dpkg/available")) << "";
        const fs::path tree = work_.file("tree");
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "opt/demo");
        std::ofstream(tree / "opt/demo/file") << "demo\n";
        std::ofstream(tree / "DEBIAN/control")
            << "Package: ravaviza-demo\nVersion: 1.0.2\nArchitecture: all\n"
               "Maintainer: Test <test@example.invalid>\nDescription: demo\n";
        std::ofstream(tree / "DEBIAN/postinst") << "#!/bin/sh\nset -e\n[ -e \"$DPKG_ROOT/postinst-ok\" "
                                                   "]\necho configured >\"$DPKG_ROOT/configured\"\n";
        fs::permissions(tree / "DEBIAN/postinst", fs::perms(0755));
        deb_ = work_.file("demo.deb");
        ASSERT_EQ(run({"dpkg-deb", "--root-owner-group", "-b", tree.string(), deb_}), 0);
    }
    int run(const std::vector<std::string>& argv) {
        Outcome r = runKept(argv, {}, std::chrono::seconds(120));
        if (r.status != 0) ADD_FAILURE() << r.output;
        return r.status;
    }
    RepairSettings settings() {
        RepairSettings s;
        s.root = root_.path();
        s.package = "ravaviza-demo";
        s.upgradeFolder = work_.file("AppUpgrade");
        s.installerPath = "/nonexistent/installer";
        s.log = [this](const std::string& line) { lines_.push_back(line); };
        return s;
    }

    testsupport::TempRoot root_;
    testsupport::TempFolder work_;
    std::string deb_;
    std::vector<std::string> lines_;
};

TEST_F(InterruptedInstall, AHalfConfiguredInstallIsConfiguredAndLoggedOnce) {
    EXPECT_EQ(finishInterruptedInstall(settings()), RepairResult::NothingToDo);
    Outcome failed = runKept(dpkgCommand(root_.path(), {"-i", "--", deb_}), {}, std::chrono::seconds(120));
    ASSERT_NE(failed.status, 0) << "the postinst was to fail";
    auto status = common::packageStatus("ravaviza-demo");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "half-configured");
    EXPECT_EQ(status->installedVersion(), std::nullopt);

    // Still failing: tried, logged, left as dpkg has it.
    EXPECT_EQ(finishInterruptedInstall(settings()), RepairResult::NotFinished);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "interrupted install of ravaviza-demo 1.0.2 found (half-configured): finishing it");
    EXPECT_TRUE(lines_[1].starts_with("interrupted install of ravaviza-demo not finished (half-configured)"))
        << lines_[1];

    lines_.clear();
    std::ofstream(root_.file("postinst-ok")) << "";
    // While dpkg is at work nothing is touched.
    {
        LockHolder dpkgAtWork(root_.file("var/lib/dpkg/lock"));
        ASSERT_TRUE(dpkgAtWork.locked());
        EXPECT_EQ(finishInterruptedInstall(settings()), RepairResult::Busy);
        EXPECT_TRUE(lines_.empty());
    }
    EXPECT_EQ(finishInterruptedInstall(settings()), RepairResult::Finished);
    EXPECT_TRUE(fs::exists(root_.file("configured")));
    EXPECT_EQ(lines_.back(), "interrupted install of ravaviza-demo finished: 1.0.2 installed");
    EXPECT_EQ(common::packageStatus("ravaviza-demo")->installedVersion(), "1.0.2");
    lines_.clear();
    EXPECT_EQ(finishInterruptedInstall(settings()), RepairResult::NothingToDo);
    EXPECT_TRUE(lines_.empty());
}

}  // namespace

}  // namespace ravaviza::dpkgrun
