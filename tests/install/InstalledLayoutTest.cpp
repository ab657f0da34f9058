// The installed product as `Hollin -install` leaves it under our launchd, with the apps' helpers
// blessed: every program and library, the copies the installer and blesshelper make included,
// resolves every library it needs, from inside the root; the UI app maps libcurl only through its
// network module, which loads from the installed bundle; the upgrade app starts from its copy in
// the product root and vends its connection; every bundle's Info.plist carries the product's
// version.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "InstalledTreeSupport.h"
#include "platform/archive/Plist.h"
#include "platform/ipc/Endpoint.h"
#include "platform/paths/Paths.h"
#include "tests/support/TempRoot.h"
#include "ui/session/transfer/Transfer.h"

namespace ravaviza {

namespace {

using namespace installtest;

// The pid of the process listening on the Unix socket at path; 0 when nothing answers there.
pid_t listenerOf(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return 0;
    }
    path.copy(addr.sun_path, path.size());
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        if (auto peer = ipc::peerCredentials(fd)) pid = peer->pid;
    }
    ::close(fd);
    return pid;
}

// The install rules' tree in a temporary root, `Hollin -install` run there under our launchd.
class InstalledProduct : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<testsupport::TempFolder>("rav-layout", 0755);
        auto env = baseEnvironment();
        env.push_back("DESTDIR=" + root_->path());
        RunResult r = run({CMAKE_COMMAND, "--install", RAVAVIZA_TEST_BINARY_DIR, "--prefix", "/"}, env);
        setUpOutput_ = new std::string("cmake --install: " + r.output);
        if (r.status != 0) return;
        launchd_ = startLaunchd(root_->path());
        if (!testsupport::eventually([] { return launchdAnswers(root_->path()); }, 30s)) {
            *setUpOutput_ +=
                "\nlaunchd did not answer:\n" + testsupport::readText(root_->file("launchd.log"));
            return;
        }
        const std::string hollin =
            root_->path() + "/Applications/Hux/Hux.app/Contents/Resources/Hollin.app/Contents/MacOS/Hollin";
        r = run({hollin, "-install"}, productEnvironment(root_->path()));
        *setUpOutput_ += "\nHollin -install: " + r.output;
        installStatus_ = r.status;
        // The apps' privileged helpers, copied out of their bundles as the apps have them blessed.
        const std::string root = root_->path();
        for (const auto& [label, helper] :
             {std::pair{"com.velmora.Sorrel",
                        "/Applications/Hux/Hux.app/Contents/Resources/Ducene.app/Contents/"
                        "Library/LaunchServices/com.velmora.Sorrel"},
              std::pair{"com.velmora.Wendle",
                        "/Applications/Quillet.app/Contents/Library/LaunchServices/com.velmora.Wendle"}}) {
            r = run({root + "/usr/libexec/ravaviza/blesshelper", "--root", root, label, root + helper},
                    productEnvironment(root));
            *setUpOutput_ += std::string("\nblesshelper ") + label + ": " + r.output;
            if (r.status != 0) blessStatus_ = r.status;
        }
    }
    static void TearDownTestSuite() {
        stopLaunchd(launchd_);
        if (root_) endProcessesOfRoot(root_->path());
        root_.reset();
        delete setUpOutput_;
        setUpOutput_ = nullptr;
    }
    void SetUp() override {
        // The -install mode ends with status 1 (its fixed exit status) once its steps are done.
        ASSERT_EQ(installStatus_, 1) << *setUpOutput_;
        ASSERT_EQ(blessStatus_, 0) << *setUpOutput_;
        guard_ = std::make_unique<testsupport::EnvGuard>(std::vector<std::string>{"RAVAVIZA_ROOT"});
        ::setenv("RAVAVIZA_ROOT", root_->path().c_str(), 1);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "launchd log:\n" << testsupport::readText(root_->file("launchd.log"));
        guard_.reset();
    }

    static inline std::unique_ptr<testsupport::TempFolder> root_;
    static inline pid_t launchd_ = -1;
    static inline int installStatus_ = -1;
    static inline int blessStatus_ = 0;
    static inline std::string* setUpOutput_ = nullptr;
    std::unique_ptr<testsupport::EnvGuard> guard_;
};

TEST_F(InstalledProduct, EveryElfFileResolvesEveryLibrary) {
    const std::vector<fs::path> files = elfFiles(root_->path());
    // The copies the installer and blesshelper made are among them.
    for (const fs::path copy : {paths::upgradeAppExecutable(), paths::installedHelper("com.velmora.Sorrel"),
                                paths::installedHelper("com.velmora.Wendle")})
        ASSERT_NE(std::find(files.begin(), files.end(), copy), files.end()) << copy << " was not installed";
    for (const fs::path& file : files) {
        RunResult r = run({"/usr/bin/ldd", file.string()}, baseEnvironment());
        // ldd answers 1 for a static program ("not a dynamic executable"); that needs no library.
        if (r.output.find("not a dynamic executable") != std::string::npos) continue;
        EXPECT_EQ(r.status, 0) << file << "\n" << r.output;
        EXPECT_EQ(r.output.find("not found"), std::string::npos) << file << "\n" << r.output;
        // Nothing comes from the build tree: the installed tree stands on its own.
        EXPECT_EQ(r.output.find(RAVAVIZA_TEST_BINARY_DIR), std::string::npos) << file << "\n" << r.output;
    }
}

// A program's run path is read from wherever the program lies, the copies blesshelper makes
// included: no entry may lead above the root, where a folder a user made could supply the
// libraries of a program root runs.
TEST_F(InstalledProduct, EveryRunPathStaysInsideTheRoot) {
    const fs::path root = fs::path(root_->path()).lexically_normal();
    for (const fs::path& file : elfFiles(root_->path())) {
        RunResult r = run({"/usr/bin/readelf", "-d", file.string()}, baseEnvironment());
        ASSERT_EQ(r.status, 0) << file << "\n" << r.output;
        for (const char* tag : {"Library runpath: [", "Library rpath: ["}) {
            const size_t at = r.output.find(tag);
            if (at == std::string::npos) continue;
            const size_t from = at + std::strlen(tag);
            std::stringstream entries(r.output.substr(from, r.output.find(']', from) - from));
            for (std::string entry; std::getline(entries, entry, ':');) {
                ASSERT_EQ(entry.rfind("$ORIGIN", 0), 0u) << file << " has the run path entry " << entry;
                const fs::path resolved =
                    (file.parent_path() / ("." + entry.substr(std::strlen("$ORIGIN")))).lexically_normal();
                const auto [rootEnd, _] =
                    std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
                EXPECT_EQ(rootEnd, root.end()) << file << ": " << entry << " leads to " << resolved;
            }
        }
    }
}

TEST_F(InstalledProduct, UiAppLoadsItsNetworkModuleFromTheBundle) {
    const std::string hux = paths::uiAppBundle() + "/Contents/MacOS/Hux";
    RunResult needs = run({"/usr/bin/ldd", hux}, baseEnvironment());
    ASSERT_EQ(needs.status, 0) << needs.output;
    EXPECT_EQ(needs.output.find("libcurl"), std::string::npos) << needs.output;
    EXPECT_EQ(needs.output.find("libssl"), std::string::npos) << needs.output;

    // Where the app's run path finds it, with every library it needs.
    const std::string module =
        paths::uiAppBundle() + "/Contents/Frameworks/" + hux::transfer::kModuleFileName;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using Entry = const hux::transfer::Functions* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, hux::transfer::kEntrySymbol));
    ASSERT_NE(entry, nullptr);
    const hux::transfer::Functions* network = entry();
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->version, hux::transfer::kInterfaceVersion);
    EXPECT_EQ(network->escape("serial 01"), "serial%2001");
    EXPECT_TRUE(network->encodeQR("installed"));
}

TEST_F(InstalledProduct, UpgradeAppStartsFromItsCopyAndVendsItsConnection) {
    // The -run job that -install loaded starts the copy in the product root with -upgrade.
    const std::string socket = ipc::socketPath(ipc::ServiceKind::Connection, "RavAviza_upgrade_connection");
    pid_t vendor = 0;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            vendor = listenerOf(socket);
            return vendor > 0;
        },
        90s))
        << socket << "\n"
        << testsupport::readText(paths::daemonLogsFolder() + "/Hollin-Info-1.log");
    EXPECT_EQ(testsupport::exeOf(vendor), paths::upgradeAppExecutable());
}

TEST_F(InstalledProduct, EveryBundleCarriesTheProductVersion) {
    const std::vector<std::pair<std::string, std::string>> bundles{
        {paths::uiAppBundle(), "Hux"},
        {paths::uiAppResources() + "/Hollin.app", "Hollin"},
        {paths::uiAppResources() + "/Tamber.app", "Tamber"},
        {paths::uiAppResources() + "/Perrow.app", "Marlet"},
        {paths::appUpgradeFolder() + "/Perrow.app", "Marlet"},
        {paths::domainJoinAppBundle(), "Ducene"},
        {paths::uninstallerAppBundle(), "Quillet"},
    };
    for (const auto& [bundle, program] : bundles) {
        SCOPED_TRACE(bundle);
        auto info = archive::readPlistFile(bundle + "/Contents/Info.plist", 1u << 20);
        ASSERT_TRUE(info.ok());
        for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"}) {
            const archive::Value* v = info->find(key);
            ASSERT_TRUE(v && v->string()) << key;
            EXPECT_EQ(*v->string(), RAVAVIZA_BUNDLE_VERSION) << key;
        }
        const archive::Value* exe = info->find("CFBundleExecutable");
        ASSERT_TRUE(exe && exe->string());
        EXPECT_EQ(*exe->string(), program);
        EXPECT_TRUE(fs::is_regular_file(bundle + "/Contents/MacOS/" + program));
    }
    auto hux = archive::readPlistFile(paths::uiAppBundle() + "/Contents/Info.plist", 1u << 20);
    ASSERT_TRUE(hux.ok());
    const archive::Value* nib = hux->find("NSMainNibFile");
    ASSERT_TRUE(nib && nib->string());
    EXPECT_EQ(*nib->string(), RAVAVIZA_MAIN_NIB);
}

}  // namespace

}  // namespace ravaviza
