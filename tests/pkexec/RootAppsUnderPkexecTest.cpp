// The root apps of an installed tree started by unprivileged users through the machine's real
// pkexec and polkitd (PrivatePolkit.h): the product's polkit actions, their paths moved into the
// temporary root the tree is installed in, and a rule that approves them for nobody, refuses them
// for daemon and leaves games to the actions' defaults (an administrator, and no agent to ask). An
// approved app runs as root with pkexec's environment (HOME=/root, PKEXEC_UID, no RAVAVIZA_ROOT)
// and the caller's arguments, and acts on the root its program lies in, never on "/": the server
// list command sets and shows that root's list, and the uninstaller and the domain-join app, which
// run themselves again through pkexec, bless their helpers into that root's launchd and show their
// windows on an Xvfb display. A refusal changes nothing; afterwards the machine's polkit, bus and
// mounts are as they were.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../install/InstalledTreeSupport.h"
#include "PrivatePolkit.h"
#include "contract/AdminCommands.h"
#include "contract/JobLabels.h"
#include "platform/paths/Paths.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using polkittest::Account;
using polkittest::Command;
using polkittest::Ran;

constexpr const char* kRules = R"(polkit.addRule(function(action, subject) {
    if (action.id.indexOf("com.velmora.ravaviza.") != 0) return polkit.Result.NOT_HANDLED;
    if (subject.user == "nobody") return polkit.Result.YES;
    if (subject.user == "daemon") return polkit.Result.NO;
    return polkit.Result.NOT_HANDLED;
});
)";

constexpr const char* kPolicy = "usr/share/polkit-1/actions/com.velmora.ravaviza.policy";
constexpr int kPkexecRefused = 127;

// What a test must leave as it found it: the machine's polkit and bus folders and its mounts.
std::string machineState() {
    std::string state;
    for (const char* folder : {"/etc/polkit-1", "/usr/share/polkit-1", "/run/dbus"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            state += it->path().string() + " " + std::to_string(st.st_mode) + " " +
                     std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + "\n";
        }
    }
    // Mount ids grow, so the lines say which mounts there are, not only how many.
    return state + testsupport::readText("/proc/self/mountinfo");
}

// A machine path as the product names it with no root prefix.
std::string onMachine(std::string (*path)()) {
    testsupport::EnvGuard guard({"RAVAVIZA_ROOT"});
    ::unsetenv("RAVAVIZA_ROOT");
    return path();
}

// A path the product names for a helper label, with no root prefix.
std::string onMachine(std::string (*path)(const std::string&), const std::string& label) {
    testsupport::EnvGuard guard({"RAVAVIZA_ROOT"});
    ::unsetenv("RAVAVIZA_ROOT");
    return path(label);
}

// One line of /proc/<pid>/status ("Uid:\t0\t0\t0\t0").
std::string statusLine(pid_t pid, const std::string& name) {
    const std::string status = testsupport::readText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? std::string()
                                   : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// The environment a process was started with, each entry between line breaks.
std::string startEnvironment(pid_t pid) {
    std::string env = "\n" + testsupport::readText("/proc/" + std::to_string(pid) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    return env;
}

class RootAppsUnderPkexec : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        unavailable_ = polkittest::unavailable();
        if (!unavailable_.empty()) return;
        root_ = std::make_unique<testsupport::TempFolder>("rav-pkexec", 0755);
        // Stripped: the test needs the programs, not their debugging data.
        auto env = installtest::baseEnvironment();
        env.push_back("DESTDIR=" + root_->path());
        const installtest::RunResult r = installtest::run(
            {CMAKE_COMMAND, "--install", RAVAVIZA_TEST_BINARY_DIR, "--prefix", "/", "--strip"}, env);
        installStatus_ = r.status;
        installOutput_ = r.output;
    }
    static void TearDownTestSuite() { root_.reset(); }

    void SetUp() override {
        if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
        ASSERT_EQ(installStatus_, 0) << installOutput_;
        for (const char* name : {"nobody", "daemon", "games"}) {
            std::optional<Account> a = polkittest::account(name);
            ASSERT_TRUE(a) << "no account " << name;
            accounts_.push_back(*a);
        }
        guard_ = std::make_unique<testsupport::EnvGuard>(std::vector<std::string>{"RAVAVIZA_ROOT"});
        ::setenv("RAVAVIZA_ROOT", root_->path().c_str(), 1);
        fs::remove(paths::serverConfigFile());
        machineBefore_ = machineState();

        scratch_ = std::make_unique<testsupport::TempFolder>("rav-polkit", 0755);
        polkit_ = std::make_unique<polkittest::PrivatePolkit>(scratch_->path());
        // The product's actions as they would read with the product installed in this root.
        std::string policy = testsupport::readText(root_->path() + "/" + kPolicy);
        ASSERT_FALSE(policy.empty()) << "the install laid out no " << kPolicy;
        const std::string key = "\"org.freedesktop.policykit.exec.path\">";
        for (size_t at = policy.find(key); at != std::string::npos; at = policy.find(key, at + 1))
            policy.insert(at + key.size(), root_->path());
        polkit_->addAction("com.velmora.ravaviza.policy", policy);
        // pkexec's own action, which covers every other program.
        const std::string own =
            testsupport::readText("/usr/share/polkit-1/actions/org.freedesktop.policykit.policy");
        if (!own.empty()) polkit_->addAction("org.freedesktop.policykit.policy", own);
        polkit_->setRules(kRules);
        const polkittest::PrivatePolkit::Started started = polkit_->start();
        if (started.unsupported) GTEST_SKIP() << started.why;
        ASSERT_TRUE(started.ok) << started.why;
    }

    void TearDown() override {
        for (pid_t pid : apps_) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (launchd_ > 0) installtest::stopLaunchd(launchd_);
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            if (!testsupport::eventually([&] { return ::waitpid(xvfb_, nullptr, WNOHANG) == xvfb_; }, 20s)) {
                ::kill(xvfb_, SIGKILL);
                ::waitpid(xvfb_, nullptr, 0);
            }
        }
        if (polkit_) {
            polkit_->stop();
            EXPECT_TRUE(polkit_->inNamespace().empty()) << "a process of the private namespace outlived it";
            EXPECT_EQ(machineState(), machineBefore_) << "the machine's polkit, bus or mounts changed";
        }
        if (root_) installtest::endProcessesOfRoot(root_->path());
        polkit_.reset();
        scratch_.reset();
        guard_.reset();
    }

    const Account& user(const std::string& name) const {
        for (const Account& a : accounts_)
            if (a.name == name) return a;
        return accounts_.front();
    }
    // How a user's shell starts a program through pkexec: the user's own HOME, and a RAVAVIZA_ROOT
    // of "/" that must not decide which tree the root program acts on.
    static Command asUser(const Account& a, std::vector<std::string> argv,
                          std::vector<std::string> more = {}) {
        Command c{
            std::move(argv), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "RAVAVIZA_ROOT=/", "HOME=" + a.home}, a};
        c.env.insert(c.env.end(), more.begin(), more.end());
        return c;
    }
    Command servers(const Account& a, std::vector<std::string> args) const {
        args.insert(args.begin(), {polkittest::kPkexec, root_->path() + contract::kServersCommand});
        return asUser(a, std::move(args));
    }
    static std::string serversLog() {
        return testsupport::readText(paths::daemonLogsFolder() + "/ravaviza-servers-Info-1.log");
    }
    static std::string shown(const std::string& host) {
        return "intranet server: " + host + "\nextranet server: " + host +
               "\ndomain server: " + host.substr(0, host.find(':')) + ":443\n";
    }

    // A display of the test's own: Xvfb picks a free number and writes it to the pipe.
    std::string startXvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        const std::string log = scratch_->file("xvfb.log");
        xvfb_ = ::fork();
        if (xvfb_ == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::dup2(fds[1], 3);  // without O_CLOEXEC: Xvfb writes the number there
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten",
                    "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 60000) == 1) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        return number.empty() ? std::string() : ":" + number;
    }

    static inline std::string unavailable_;
    static inline std::unique_ptr<testsupport::TempFolder> root_;
    static inline int installStatus_ = -1;
    static inline std::string installOutput_;

    std::vector<Account> accounts_;
    std::unique_ptr<testsupport::EnvGuard> guard_;
    std::unique_ptr<testsupport::TempFolder> scratch_;
    std::unique_ptr<polkittest::PrivatePolkit> polkit_;
    std::string machineBefore_;
    std::vector<pid_t> apps_;
    pid_t launchd_ = -1;
    pid_t xvfb_ = -1;
};

TEST_F(RootAppsUnderPkexec, ServersCommandSetsAndShowsItsOwnRootsList) {
    const std::string machineList = onMachine(paths::serverConfigFile);
    const bool machineHadList = fs::exists(machineList);

    const Ran set = polkit_->run(servers(user("nobody"), {"mdm.example.com_8443"}));
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_EQ(set.output, shown("mdm.example.com:8443"));
    struct stat st {};
    ASSERT_EQ(::stat(paths::serverConfigFile().c_str(), &st), 0)
        << "the list is not in the program's own root";
    EXPECT_EQ(st.st_uid, 0u);
    // Root, asked by nobody: pkexec named the user who asked.
    EXPECT_NE(serversLog().find("server list set to mdm.example.com_8443 (asked by PKEXEC_UID 65534)"),
              std::string::npos)
        << serversLog();

    const Ran show = polkit_->run(servers(user("nobody"), {"--show"}));
    EXPECT_EQ(show.status, 0) << show.output;
    EXPECT_EQ(show.output, shown("mdm.example.com:8443"));
    EXPECT_EQ(fs::exists(machineList), machineHadList) << machineList;
}

// The tray app's log-folder command through the real pkexec: the approved user's own folder,
// made by root, is handed to that user; a refused user changes nothing.
TEST_F(RootAppsUnderPkexec, LogFolderCommandGivesTheAskingUserTheirOwnFolder) {
    const Account& nobody = user("nobody");
    const std::string home = *paths::homeFolder("nobody");
    const std::string folder = home + "/Library/Logs/RavAviza";
    fs::create_directories(folder);
    for (const std::string& level : {home, home + "/Library", home + "/Library/Logs"})
        ASSERT_EQ(::chown(level.c_str(), nobody.uid, nobody.gid), 0) << level;
    auto owner = [&] {
        struct stat st {};
        return ::lstat(folder.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    };
    const std::vector<std::string> command{polkittest::kPkexec, root_->path() + contract::kLogFolderCommand};

    const Ran refused = polkit_->run(asUser(user("daemon"), command));
    EXPECT_EQ(refused.status, kPkexecRefused) << refused.output;
    EXPECT_EQ(owner(), 0u);

    const Ran given = polkit_->run(asUser(nobody, command));
    EXPECT_EQ(given.status, 0) << given.output;
    EXPECT_EQ(owner(), nobody.uid);
}

TEST_F(RootAppsUnderPkexec, RefusalsChangeNothing) {
    struct Case {
        const char* user;
        bool ours;  // the server list command, else a program none of the product's actions names
        const char* says;
    };
    const std::vector<Case> cases{
        {"daemon", true, "Not authorized"},
        // The actions' default is an administrator, and no agent is there to ask one.
        {"games", true, "authentication agent"},
        // The rule approves nobody for the product's actions only.
        {"nobody", false, "authentication agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.ours ? " ravaviza-servers" : " id"));
        const Command command = c.ours ? servers(user(c.user), {"mdm.example.com_443"})
                                       : asUser(user(c.user), {polkittest::kPkexec, "/usr/bin/id"});
        const std::string logBefore = serversLog();
        const Ran ran = polkit_->run(command);
        EXPECT_EQ(ran.status, kPkexecRefused) << ran.output;
        EXPECT_NE(ran.output.find(c.says), std::string::npos) << ran.output;
        EXPECT_EQ(ran.output.find("uid=0"), std::string::npos) << ran.output;
        EXPECT_FALSE(fs::exists(paths::serverConfigFile()));
        EXPECT_EQ(serversLog(), logBefore);
    }
}

TEST_F(RootAppsUnderPkexec, TwoUsersAtOnceEachGetTheirOwnAnswer) {
    for (const std::string host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        SCOPED_TRACE(host);
        const pid_t approved = polkit_->spawn(servers(user("nobody"), {host + "_8001"}));
        const pid_t refused = polkit_->spawn(servers(user("daemon"), {"10.9.9.9_8001"}));
        ASSERT_GT(approved, 0);
        ASSERT_GT(refused, 0);
        const Ran first = polkit_->wait(approved, 60s);
        const Ran second = polkit_->wait(refused, 60s);
        EXPECT_EQ(first.status, 0) << first.output;
        EXPECT_EQ(first.output, shown(host + ":8001"));
        EXPECT_EQ(second.status, kPkexecRefused) << second.output;
        EXPECT_NE(second.output.find("Not authorized"), std::string::npos) << second.output;
        const Ran show = polkit_->run(servers(user("nobody"), {"--show"}));
        EXPECT_EQ(show.output, shown(host + ":8001"));
    }
    EXPECT_EQ(serversLog().find("10.9.9.9"), std::string::npos) << serversLog();
    EXPECT_EQ(serversLog().find("PKEXEC_UID 1)"), std::string::npos) << serversLog();
}

TEST_F(RootAppsUnderPkexec, UninstallerAndDomainJoinAppActOnTheirOwnRoot) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool << " for the apps' windows";
    const std::string display = startXvfb();
    ASSERT_FALSE(display.empty()) << testsupport::readText(scratch_->file("xvfb.log"));
    launchd_ = installtest::startLaunchd(root_->path());
    ASSERT_TRUE(testsupport::eventually([&] { return installtest::launchdAnswers(root_->path()); }, 60s))
        << testsupport::readText(root_->path() + "/launchd.log");
    // The root apps act only for the user at the screen.
    testsupport::signInAtScreen(root_->path(), "nobody");

    struct Case {
        std::string program;
        const char* helper;
        std::string helperLog;  // a log the helper writes once the app reaches it ("" none)
    };
    const std::vector<Case> cases{
        {paths::uninstallerAppExecutable(), RAVAVIZA_UNINSTALL_HELPER_LABEL, ""},
        {paths::domainJoinAppExecutable(), RAVAVIZA_DOMAIN_JOIN_HELPER_LABEL,
         paths::daemonLogsFolder() + "/Ducene-Logger.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string machineHelper = onMachine(paths::installedHelper, c.helper);
        const std::string machineJob = onMachine(paths::helperJobFile, c.helper);
        const bool machineHad = fs::exists(machineHelper) || fs::exists(machineJob);

        // The user starts the app, which runs itself again through pkexec.
        const pid_t app = polkit_->spawn(asUser(user("nobody"), {c.program}, {"DISPLAY=" + display}));
        ASSERT_GT(app, 0);
        apps_.push_back(app);
        const std::string launchctl = root_->path() + "/usr/libexec/ravaviza/launchctl";
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return installtest::run({launchctl, "list", c.helper},
                                        installtest::productEnvironment(root_->path()), 10s)
                           .status == 0;
            },
            60s))
            << "the helper is not loaded in the app's own root\n"
            << testsupport::readText(root_->path() + "/launchd.log");
        EXPECT_TRUE(fs::exists(paths::installedHelper(c.helper)));
        if (!c.helperLog.empty()) {
            EXPECT_TRUE(testsupport::eventually(
                [&] {
                    return testsupport::readText(c.helperLog).find("The running helper version is:") !=
                           std::string::npos;
                },
                60s))
                << c.helperLog;
        }
        // Its window is on the display pkexec kept for the product's action.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return !installtest::run({"/usr/bin/xdotool", "search", "--pid", std::to_string(app)},
                                         {"DISPLAY=" + display}, 10s)
                            .output.empty();
            },
            60s))
            << "no window of the app on " << display;

        // Root, in the environment pkexec gave it: root's HOME, the asking user, no root prefix.
        EXPECT_EQ(testsupport::exeOf(app), c.program);
        EXPECT_EQ(statusLine(app, "Uid"), "Uid:\t0\t0\t0\t0");
        const std::string env = startEnvironment(app);
        EXPECT_NE(env.find("\nHOME=/root\n"), std::string::npos) << env;
        EXPECT_NE(env.find("\nPKEXEC_UID=65534\n"), std::string::npos) << env;
        EXPECT_EQ(env.find("RAVAVIZA_ROOT="), std::string::npos) << env;
        EXPECT_EQ(fs::exists(machineHelper) || fs::exists(machineJob), machineHad) << machineHelper;

        ::kill(-app, SIGTERM);
        if (!testsupport::eventually([&] { return ::waitpid(app, nullptr, WNOHANG) == app; }, 20s)) {
            ::kill(-app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
        apps_.pop_back();
    }
}

}  // namespace

}  // namespace ravaviza
