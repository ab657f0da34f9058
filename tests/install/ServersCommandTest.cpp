// ravaviza-servers as installed: the install rules' tree in a temporary root, the command run
// from there as root, as a user, and the way pkexec runs it (no RAVAVIZA_ROOT, PKEXEC_UID set).
// The list it writes is read back by the servers reader every process uses, and by Python's
// plistlib as an independent check of the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "InstalledTreeSupport.h"
#include "common/server/ZemServerConfig.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

using installtest::baseEnvironment;
using installtest::Ran;

// The program with env alone, as the user when one is given; its two streams apart.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::optional<uid_t> as = std::nullopt) {
    return installtest::runCommand(argv, env, as);
}

class ServersCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<testsupport::TempFolder>("rav-servers", 0755);
        const installtest::RunResult r = installtest::installTree(root_->path());
        installStatus_ = r.status;
        installOutput_ = r.output;
    }
    static void TearDownTestSuite() { root_.reset(); }
    void SetUp() override {
        ASSERT_EQ(installStatus_, 0) << installOutput_;
        guard_ = std::make_unique<testsupport::EnvGuard>(std::vector<std::string>{"RAVAVIZA_ROOT"});
        ::setenv("RAVAVIZA_ROOT", root_->path().c_str(), 1);
        fs::remove(paths::serverConfigFile());
    }
    void TearDown() override { guard_.reset(); }

    static std::string command() { return root_->path() + "/usr/sbin/ravaviza-servers"; }
    // As an administrator's shell runs it (sudo keeps no RAVAVIZA_ROOT either).
    static Ran servers(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                       std::optional<uid_t> as = std::nullopt) {
        args.insert(args.begin(), command());
        auto env = baseEnvironment();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return run(args, env, as);
    }
    // The servers as every process reads them: intranet, extranet and domain as "host:port".
    static std::vector<std::string> readBack() {
        common::ZemServerConfig config;
        config.updateServerConfig();
        auto text = [](const std::optional<std::string>& host, uint64_t port) {
            return host.value_or("(none)") + ":" + std::to_string(port);
        };
        return {text(config.intranet_server(), config.intranet_port()),
                text(config.extranet_server(), config.extranet_port()),
                text(config.domain_server(), config.domain_port())};
    }

    static inline std::unique_ptr<testsupport::TempFolder> root_;
    static inline int installStatus_ = -1;
    static inline std::string installOutput_;
    std::unique_ptr<testsupport::EnvGuard> guard_;
};

TEST_F(ServersCommand, AnswersHelpAndVersionToAnyone) {
    for (std::optional<uid_t> as : {std::optional<uid_t>(), std::optional<uid_t>(kNobody)}) {
        const Ran help = servers({"--help"}, {}, as);
        EXPECT_EQ(help.status, 0) << help.error;
        EXPECT_NE(help.output.find("usage: ravaviza-servers"), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("example: ravaviza-servers mdm.example.com_443,mdm.example.com_8443"),
                  std::string::npos);
        const Ran version = servers({"--version"}, {}, as);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output, "ravaviza-servers " RAVAVIZA_BUNDLE_VERSION "\n");
    }
}

TEST_F(ServersCommand, SetsTheListEveryProcessReadsAndShowsIt) {
    struct Case {
        const char* list;
        const char* intranet;
        const char* extranet;
        const char* domain;
    };
    const std::vector<Case> cases{
        {"mdm.example.com_443,10.0.0.2_8443,dc.example.com_9443", "mdm.example.com:443", "10.0.0.2:8443",
         "dc.example.com:9443"},
        // One server serves as intranet and extranet; the domain server is its host on 443.
        {"10.1.2.3_8001", "10.1.2.3:8001", "10.1.2.3:8001", "10.1.2.3:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        fs::remove(paths::serverConfigFile());
        const Ran set = servers({c.list});
        ASSERT_EQ(set.status, 0) << set.output << set.error;
        EXPECT_EQ(readBack(), (std::vector<std::string>{c.intranet, c.extranet, c.domain}));
        const std::string shown = std::string("intranet server: ") + c.intranet +
                                  "\nextranet server: " + c.extranet + "\ndomain server: " + c.domain + "\n";
        EXPECT_EQ(set.output, shown);
        for (const std::vector<std::string>& show : {std::vector<std::string>{}, {"--show"}}) {
            const Ran ran = servers(show);
            EXPECT_EQ(ran.status, 0) << ran.error;
            EXPECT_EQ(ran.output, shown);
        }
        struct stat st {};
        ASSERT_EQ(::stat(paths::serverConfigFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // An array of [host text, port text] pairs, as the other writers of the file leave it.
    const Ran python = run({"/usr/bin/python3", "-c",
                            "import plistlib,sys\n"
                            "a=plistlib.load(open(sys.argv[1],'rb'))\n"
                            "o=a['$objects']\n"
                            "def v(x): return o[x.data] if isinstance(x, plistlib.UID) else x\n"
                            "top=v(a['$top']['root'])\n"
                            "print(';'.join(','.join(v(e) for e in v(p)['NS.objects']) for p in "
                            "(v(x) for x in top['NS.objects'])))\n",
                            paths::serverConfigFile()},
                           baseEnvironment());
    EXPECT_EQ(python.output, "10.1.2.3,8001;10.1.2.3,8001\n") << python.error;
    // The change is in the program's own log.
    EXPECT_NE(testsupport::readText(paths::daemonLogsFolder() + "/ravaviza-servers-Info-1.log")
                  .find("server list set to 10.1.2.3_8001 (asked by uid 0)"),
              std::string::npos);
}

TEST_F(ServersCommand, RefusesTextThatIsNotAServerListAndKeepsTheOldOne) {
    ASSERT_EQ(servers({"mdm.example.com_443"}).status, 0);
    const std::string before = testsupport::readText(paths::serverConfigFile());
    for (const char* bad :
         {"", "mdm.example.com", "mdm.example.com_", "mdm.example.com_99999", "mdm.example.com_443_1",
          "a.example.com_1,b.example.com_2,c.example.com_3,d.example.com_4", "mdm example.com_443",
          "mdm.example.com_443\n", "mdm.example.com\t_443", "evil(mdm.example.com_443)",
          "x)_1,(mdm.example.com_443", "mdm.example.com_443;reboot", "mdm_example.com_443",
          "\xe4\xbe\x8b.example.com_443", "-x", "--set"}) {
        SCOPED_TRACE(bad);
        const Ran ran = servers({bad});
        EXPECT_EQ(ran.status, 2) << ran.output;
        EXPECT_TRUE(ran.output.empty()) << ran.output;
        EXPECT_EQ(testsupport::readText(paths::serverConfigFile()), before);
    }
    const Ran two = servers({"a.example.com_1", "b.example.com_2"});
    EXPECT_EQ(two.status, 2);
    EXPECT_NE(two.error.find("usage:"), std::string::npos);
}

TEST_F(ServersCommand, RefusesAUserAndAnUninstalledCopy) {
    const Ran user = servers({"mdm.example.com_443"}, {"RAVAVIZA_ROOT=" + root_->path()}, kNobody);
    EXPECT_EQ(user.status, 1);
    EXPECT_NE(user.error.find("only root can show or set the server list"), std::string::npos) << user.error;
    EXPECT_EQ(servers({}, {}, kNobody).status, 1);
    EXPECT_FALSE(fs::exists(paths::serverConfigFile()));

    // The build tree's program is no installed one: it has no root of its own to act on.
    const Ran uninstalled =
        run({RAVAVIZA_SERVERS_PROGRAM, "mdm.example.com_443"}, {"RAVAVIZA_ROOT=" + root_->path()});
    EXPECT_EQ(uninstalled.status, 1);
    EXPECT_NE(uninstalled.error.find("runs only from its installed place"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths::serverConfigFile()));
}

TEST_F(ServersCommand, ActsOnItsOwnRootWhateverTheEnvironmentSays) {
    // pkexec clears the environment and names the asking user.
    const Ran asked = servers({"mdm.example.com_8443"}, {"PKEXEC_UID=" + std::to_string(kNobody)});
    ASSERT_EQ(asked.status, 0) << asked.error;
    EXPECT_EQ(readBack().front(), "mdm.example.com:8443");
    EXPECT_NE(testsupport::readText(paths::daemonLogsFolder() + "/ravaviza-servers-Info-1.log")
                  .find("server list set to mdm.example.com_8443 (asked by PKEXEC_UID 65534)"),
              std::string::npos);

    // Another root in the environment changes nothing: the program's place decides.
    testsupport::TempFolder other("rav-servers-other", 0755);
    const Ran elsewhere = servers({"10.0.0.9_443"}, {"RAVAVIZA_ROOT=" + other.path()});
    ASSERT_EQ(elsewhere.status, 0) << elsewhere.error;
    EXPECT_EQ(readBack().front(), "10.0.0.9:443");
    EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST_F(ServersCommand, RefusesARootThatOthersCanChange) {
    // A tree a user could rearrange under root's feet, down to the folder the file goes in.
    for (const std::string& folder : {root_->path(), paths::machineSupportFolder()}) {
        SCOPED_TRACE(folder);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0777);
        const Ran ran = servers({"mdm.example.com_443"});
        ::chmod(folder.c_str(), 0755);
        EXPECT_NE(ran.status, 0);
        EXPECT_NE(ran.error.find("not a folder that root alone can change"), std::string::npos) << ran.error;
        EXPECT_FALSE(fs::exists(paths::serverConfigFile()));
    }
}

}  // namespace

}  // namespace ravaviza
