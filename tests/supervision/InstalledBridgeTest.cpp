// The installed daemon's bridge against a real unprivileged user at the screen: what the user's
// request files can make the running `Hollin -run` do with the server list, and what refused
// files cost it.
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>

#include <map>

#include "../install/InstalledTreeSupport.h"
#include "SupervisionRoot.h"
#include "contract/SupportFiles.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

namespace {

using namespace supervisetest;
using archive::Array;
using archive::Value;

constexpr uid_t kUser = 65534;  // nobody, at the screen

std::string archived(const Value& v) {
    auto data = archive::archivedData(v);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

class InstalledBridge : public SupervisionRoot {
  protected:
    void SetUp() override {
        SupervisionRoot::SetUp();
        if (::getuid() != 0) GTEST_SKIP() << "the daemon and its launchd run as root";
        std::vector<std::string> env = installtest::productEnvironment(root_.string());
        env.push_back("DESTDIR=" + root_.string());
        installtest::RunResult installed =
            installtest::run({CMAKE_COMMAND, "--install", RAVAVIZA_TEST_BINARY_DIR, "--prefix", "/"}, env);
        ASSERT_EQ(installed.status, 0) << installed.output;
        placeStandIn(paths::uiAppExecutable());
        placeStandIn(paths::uiAppResources() + "/Marlet.app/Contents/MacOS/Marlet");
        const std::string home = paths::homeFolder("nobody").value_or("");
        ASSERT_TRUE(testsupport::makeOwnedFolders(home, {"/Library", "/Application Support", "/RavAvizaL"},
                                                  kUser, kUser));
        folder_ = contract::userSupportFolder(home);
        signInAtScreen("nobody");
        startLaunchd(paths::toolFolder() + "/launchd", true);
        installtest::RunResult install = installtest::run({paths::daemonExecutable(), "-install"},
                                                          installtest::productEnvironment(root_.string()));
        EXPECT_EQ(install.status, 1) << install.output;
        ASSERT_TRUE(waitFor([] { return jobPid(supervise::kRunJobLabel) > 0; }, 60s));
    }

    // Writes a request file as the user at the screen would: in a child that has dropped to the
    // account, written aside and renamed into place.
    bool writeAsUser(const std::string& name, const std::string& bytes) {
        const std::string path = folder_ + "/" + name;
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
                ::_exit(2);
            const std::string temp = path + ".writing";
            std::ofstream(temp, std::ios::binary | std::ios::trunc) << bytes;
            ::_exit(::rename(temp.c_str(), path.c_str()) == 0 ? 0 : 3);
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool userHas(const std::string& name) const { return fs::exists(folder_ + "/" + name); }
    std::string daemonLog() const {
        return testsupport::readText(paths::daemonLogsFolder() + "/Hollin-Info-1.log");
    }
    // Proof that the running bridge made whole passes since now: a policy request the user
    // leaves is consumed, twice.
    void waitForPasses() {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(writeAsUser("userpolicy.archive", archived(Value("userPolicyRequest"))));
            ASSERT_TRUE(waitFor([&] { return !userHas("userpolicy.archive"); }, 60s))
                << "the bridge of the -run job did not consume userpolicy.archive\n"
                << daemonLog();
        }
    }
    std::optional<Value> serverList() const {
        return archive::unarchiveObjectWithFile(paths::serverConfigFile()).value;
    }

    std::string folder_;
};

const Value kUsersList = Array{Value(Array{Value("203.0.113.66"), Value("443")})};
const Value kAdminList = Array{Value(Array{Value("mgmt.corp.example"), Value("443")})};

// Refused 4 MiB archives are read by the running daemon once per version; the user names the
// first server of a machine without one, and cannot replace the list an administrator set.
TEST_F(InstalledBridge, UserCannotReplaceTheServerListAndRefusalsCostOneReadEach) {
    fs::remove(paths::serverConfigFile());
    ASSERT_FALSE(serverList());

    // Two archives just under the 4 MiB cap that the bridge decodes and refuses: a list of texts
    // is neither a server list nor a next-generation policy.
    Array texts;
    for (int i = 0; i < 3900; ++i) texts.emplace_back(std::string(1000, 'x') + std::to_string(i));
    const std::string big = archived(Value(std::move(texts)));
    ASSERT_GT(big.size(), 3u << 20);
    fileio::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), folder_.c_str(), IN_OPEN), 0);
    ASSERT_TRUE(writeAsUser("domianorip.archive", big));
    ASSERT_TRUE(writeAsUser("QZNPolicy.archive", big));
    ASSERT_TRUE(
        waitFor([&] { return daemonLog().find("refused domianorip.archive") != std::string::npos; }, 60s))
        << daemonLog();
    for (int round = 0; round < 3; ++round) waitForPasses();
    std::map<std::string, int> opens;
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len > 0) ++opens[e->name];
            p += sizeof(inotify_event) + e->len;
        }
    }
    EXPECT_EQ(opens["domianorip.archive"], 1) << "read once, not once a second";
    EXPECT_EQ(opens["QZNPolicy.archive"], 1);
    EXPECT_GE(opens["userpolicy.archive"], 6) << "the passes did run";
    EXPECT_TRUE(userHas("domianorip.archive"));
    EXPECT_FALSE(serverList());

    // First set-up: the user's list becomes the machine's.
    ASSERT_TRUE(writeAsUser("domianorip.archive", archived(kUsersList)));
    ASSERT_TRUE(waitFor([&] { return !userHas("domianorip.archive"); }, 60s)) << daemonLog();
    EXPECT_EQ(serverList(), kUsersList);

    // The administrator's list stands: the user's request is refused, once, and left in place.
    ASSERT_TRUE(archive::archiveRootObjectToFile(kAdminList, paths::serverConfigFile()));
    ASSERT_TRUE(writeAsUser("domianorip.archive", archived(kUsersList)));
    for (int round = 0; round < 2; ++round) waitForPasses();
    EXPECT_EQ(serverList(), kAdminList);
    EXPECT_TRUE(userHas("domianorip.archive"));
    const std::string log = daemonLog();
    const std::string refusal = "refused domianorip.archive: the machine has a server list";
    const size_t first = log.find(refusal);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << "said once while the file stays";
}

}  // namespace

}  // namespace ravaviza
