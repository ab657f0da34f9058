// The daemon executable as a process: exit statuses as root and as an unprivileged user, and
// the -run job's start in a temporary root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ipc/NamedConnection.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
using testsupport::readText;

class HollinProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "the daemon's modes need root";
        logFile_ = root_ / "Library/Logs/RavAviza/v5/Logs/Hollin-Info-1.log";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts Hollin with one argument (or none), optionally as an unprivileged user.
    pid_t start(const char* arg, uid_t uid = 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (fileSizeLimit_) {
                // Writes past the limit fail (EFBIG), as on a full disk.
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{*fileSizeLimit_, *fileSizeLimit_};
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
            }
            ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
            if (uid != 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
            }
            if (arg) {
                ::execl(HOLLIN_EXECUTABLE, HOLLIN_EXECUTABLE, arg, static_cast<char*>(nullptr));
            } else {
                ::execl(HOLLIN_EXECUTABLE, HOLLIN_EXECUTABLE, static_cast<char*>(nullptr));
            }
            _exit(121);
        }
        return pid;
    }

    // Exit status of a one-shot run, bounded to 20 s.
    int runToExit(const char* arg, uid_t uid = 0) {
        pid_t pid = start(arg, uid);
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -2;
    }

    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return cond();
    }

    testsupport::TempFolder folder_{"rav-hollin", 0755};
    fs::path root_ = folder_.path(), logFile_;
    pid_t pid_ = -1;
    std::optional<rlim_t> fileSizeLimit_;
};

TEST_F(HollinProcess, ExitStatusesByArgumentAndUser) {
    struct Case {
        const char* arg;
        uid_t uid;
        int status;
        const char* lastLine;  // the last line logged, when run as root
    } cases[] = {
        {nullptr, 0, 0, "main start"},
        {"-version", 0, 1, "main start"},
        {"-VERSION", kNobody, 1, nullptr},
        {nullptr, kNobody, 0, nullptr},
        {"-run", kNobody, 255, nullptr},
        {"-bogus", kNobody, 255, nullptr},
        {"-bogus", 0, 0, "main start"},
        // Nothing installed: the installer's last step finds no -protect job file to load.
        {"-install", 0, 1, "com.velmora.Hollin.Daemon.plist is not existed."},
        {"-LAUNCH", 0, 1, "Hux.app is not existed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arg ? c.arg : "(none)") + " as uid " + std::to_string(c.uid));
        fs::remove_all(root_ / "Library");
        EXPECT_EQ(runToExit(c.arg, c.uid), c.status);
        if (c.lastLine) {
            std::string log = readText(logFile_);
            ASSERT_FALSE(log.empty());
            std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
            EXPECT_NE(last.find(c.lastLine), std::string::npos) << log;
        }
    }
}

// The messages of the daemon's log (time stamp and trailing blank taken off) that contain marker.
std::vector<std::string> loggedLines(const std::string& log, const std::string& marker) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(marker) == std::string::npos) continue;
        line = line.substr(line.find(": ") + 2);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TEST_F(HollinProcess, InstallLogsEveryStepInItsOrder) {
    const std::string r = root_.string(), daemons = r + "/Library/LaunchDaemons",
                      agent = r + "/Library/LaunchAgents/com.velmora.RavAviza.Agent.plist",
                      resources = r + "/Applications/Hux/Hux.app/Contents/Resources",
                      upgrade = r + "/Users/.AllUsers/RavAviza/RavAviza.EXE$/AppUpgrade/Perrow.app";
    const std::vector<std::string> unloaded = {"Hollin", "Stoven", "Marlet", "Tamber"};
    const std::vector<std::string> copied = {"Marlet", "Tamber", "Stoven", "Hollin"};
    auto job = [](const std::string& folder, const std::string& name) {
        return folder + "/com.velmora." + name + ".Daemon.plist";
    };
    // The loads: the -run job's file from the UI bundle, the others from /Library/LaunchDaemons.
    const std::vector<std::string> loaded = {job(daemons, "Marlet"), job(daemons, "Tamber"),
                                             job(resources, "Stoven"), job(daemons, "Hollin")};

    // Nothing installed: every step says what it did not find, and the sequence goes on.
    std::vector<std::string> none;
    for (const std::string& name : unloaded)
        none.push_back("[ZemInstall] " + job(daemons, name) + " is not existed.");
    none.push_back("[ZemInstall] " + agent + " is not existed.");
    none.push_back("[ZemInstall] " + upgrade + " is not existed.");
    for (const std::string& name : copied)
        none.push_back("[ZemInstall] " + job(resources, name) + " is not existed.");
    none.push_back("[ZemInstall] " + r + "/Applications/Hux/Hux.app is not existed.");
    for (const std::string& path : loaded) none.push_back("[ZemInstall] " + path + " is not existed.");

    // An old installation, no supervisor running and nobody at the screen: each command's empty
    // output or error shows as "(null)". Entries ending in "error: " are prefixes, since the
    // supervisor's absence is reported in its own words.
    std::vector<std::string> old = {"Servers config file save successfully."};
    for (const std::string& path : {job(daemons, "Hollin"), job(daemons, "Stoven"), job(daemons, "Marlet"),
                                    job(daemons, "Tamber"), agent}) {
        old.push_back("[ZemInstall] " + path + " unload result: (null), error: ");
        old.push_back("[ZemInstall] remove " + path + " result: 1, error: (null).");
    }
    old.push_back("[ZemInstall] Remove " + upgrade + " result: 1, error: (null).");
    old.push_back("[ZemInstall] Copy ZemUpgrade.app result: (null), error: (null).");
    for (const std::string& name : copied)
        old.push_back("[ZemInstall] Copy " + job(resources, name) + " result: (null), error: (null).");
    old.push_back("[ZemInstall] Workspace open Zem fail");
    old.push_back("[ZemInstall] nobody is signed in at the screen");
    for (const std::string& path : loaded)
        old.push_back("[ZemInstall] Launchclt load " + path + " result: (null), error: ");

    auto placeOldInstallation = [&] {
        fs::create_directories(daemons);
        fs::create_directories(fs::path(agent).parent_path());
        fs::create_directories(upgrade + "/Contents");
        fs::create_directories(resources + "/Perrow.app/Contents");
        std::ofstream(resources + "/Perrow.app/Contents/Info.plist") << "new";
        for (const std::string& name : unloaded) {
            std::ofstream(job(daemons, name)) << "old";
            std::ofstream(job(resources, name)) << "new";
        }
        std::ofstream(agent) << "old";
        // The server list in the old plain property-list format, one server.
        const fs::path config = root_ / "Library/Application Support/RavAviza/.ZemConfig";
        fs::create_directories(config.parent_path());
        std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                                 "<array><string>10.0.0.1</string><string>80</string></array></plist>\n";
    };
    struct Case {
        const char* name;
        std::function<void()> place;
        const std::vector<std::string>& expected;
    } cases[] = {{"nothing installed", [] {}, none}, {"an old installation", placeOldInstallation, old}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "Library");
        fs::remove_all(root_ / "Applications");
        fs::remove_all(root_ / "Users");
        c.place();
        ASSERT_EQ(runToExit("-install"), 1);
        const std::string log = readText(logFile_);
        std::vector<std::string> lines = loggedLines(log, "[ZemInstall]");
        const std::vector<std::string> servers = loggedLines(log, "Servers config file");
        lines.insert(lines.begin(), servers.begin(), servers.end());
        ASSERT_EQ(lines.size(), c.expected.size()) << log;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = c.expected[i];
            if (want.ends_with("error: ")) {
                EXPECT_TRUE(lines[i].starts_with(want)) << lines[i] << "\nwanted: " << want;
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
    }
}

// A user can fill the disk the job files live on. The installer replaces each job file and the
// upgrade app in one rename, so writes that fail leave the installed ones, never none or a part.
TEST_F(HollinProcess, InstallWhoseWritesFailKeepsTheInstalledJobFilesAndUpgradeApp) {
    const fs::path daemons = root_ / "Library/LaunchDaemons",
                   resources = root_ / "Applications/Hux/Hux.app/Contents/Resources",
                   upgrade = root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$/AppUpgrade/Perrow.app";
    const std::vector<std::string> jobs = {"Hollin", "Stoven", "Marlet", "Tamber"};
    auto job = [](const fs::path& folder, const std::string& name) {
        return folder / ("com.velmora." + name + ".Daemon.plist");
    };
    const std::string oldText(300, 'o'), newText(300, 'n');
    struct Case {
        const char* what;
        std::optional<rlim_t> limit;
        const std::string& expected;
    } cases[] = {{"writes that fail", 64, oldText}, {"writes that succeed", std::nullopt, newText}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* top : {"Library", "Applications", "Users"}) fs::remove_all(root_ / top);
        fs::create_directories(daemons);
        fs::create_directories(upgrade / "Contents/MacOS");
        fs::create_directories(resources / "Perrow.app/Contents/MacOS");
        std::ofstream(upgrade / "Contents/MacOS/Marlet") << oldText;
        std::ofstream(resources / "Perrow.app/Contents/MacOS/Marlet") << newText;
        for (const std::string& name : jobs) {
            std::ofstream(job(daemons, name)) << oldText;
            std::ofstream(job(resources, name)) << newText;
        }
        fileSizeLimit_ = c.limit;
        runToExit("-install");
        fileSizeLimit_.reset();
        for (const std::string& name : jobs) EXPECT_EQ(readText(job(daemons, name)), c.expected) << name;
        EXPECT_EQ(readText(upgrade / "Contents/MacOS/Marlet"), c.expected);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(daemons)) left.push_back(e.path().filename());
        EXPECT_EQ(left.size(), jobs.size()) << "nothing kept aside is left behind";
    }
}

TEST_F(HollinProcess, NonRootRunLogsNotRootWhereItCanWrite) {
    // A world-writable root lets the unprivileged daemon write its log, so the line can be read.
    ::chmod(root_.c_str(), 01777);
    EXPECT_EQ(runToExit("-run", kNobody), 255);
    std::string log = readText(logFile_);
    EXPECT_NE(log.find("Hollin process is not root user"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hollin run"), std::string::npos);
}

TEST_F(HollinProcess, RunCreatesProductRootAndStartsUpgradeAppOnce) {
    const fs::path marlet =
        root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$/AppUpgrade/Perrow.app/Contents/MacOS/Marlet";
    fs::create_directories(marlet.parent_path());
    std::ofstream(marlet) << "#!/bin/sh\necho \"$# $*\" >> \"$RAVAVIZA_ROOT/marlet.calls\"\n";
    fs::permissions(marlet, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    pid_ = start("-run");
    ASSERT_TRUE(waitFor([&] { return readText(root_ / "marlet.calls") == "1 -upgrade\n"; }))
        << readText(root_ / "marlet.calls");
    EXPECT_TRUE(fs::is_directory(root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$"));
    ASSERT_TRUE(waitFor([&] { return readText(logFile_).find("Hollin run") != std::string::npos; }));

    // The three connections of the -run job answer.
    ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
    for (const char* name : {"com.velmora.ravaviza.heartbeat.protect", "com.velmora.ravaviza.upgrade.proxy",
                             "com.velmora.ravaviza.client.config.proxy"}) {
        std::shared_ptr<ipc::ConnectionProxy> proxy;
        waitFor([&] { return (proxy = ipc::ConnectionProxy::lookup(name)) != nullptr; });
        EXPECT_TRUE(proxy) << name;
    }
    ::unsetenv("RAVAVIZA_ROOT");

    // Still running, and the upgrade app was started exactly once.
    std::this_thread::sleep_for(1500ms);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0);
    EXPECT_EQ(readText(root_ / "marlet.calls"), "1 -upgrade\n");
}

TEST_F(HollinProcess, RunWithoutUpgradeAppKeepsRunning) {
    pid_ = start("-run");
    ASSERT_TRUE(waitFor([&] { return readText(logFile_).find("Hollin run") != std::string::npos; }));
    std::this_thread::sleep_for(1s);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0);
    EXPECT_FALSE(fs::exists(root_ / "marlet.calls"));
    EXPECT_TRUE(fs::exists(root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$/HollinLogInfo.data"));

    // Code shared with the other programs logs into the daemon's files, and into no others.
    EXPECT_TRUE(waitFor([&] {
        return readText(logFile_).find("[ZemSocketManager] AllMulSvrs:") != std::string::npos;
    })) << readText(logFile_);
    for (const auto& entry : fs::directory_iterator(logFile_.parent_path()))
        EXPECT_TRUE(entry.path().filename().string().starts_with("Hollin")) << entry.path();
}

// A temporary copy of a state file last written secondsAgo: by default as a writer killed before
// its rename leaves it, ten minutes ago.
void plantLeftover(const fs::path& path, time_t secondsAgo = 600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "half a state file";
    const timespec old[2] = {{::time(nullptr) - secondsAgo, 0}, {::time(nullptr) - secondsAgo, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

TEST_F(HollinProcess, OneRunPerRootAndOnlyTheHolderClearsLeftovers) {
    const fs::path product = root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$";
    const fs::path support = root_ / "Library/Application Support/RavAviza";
    const fs::path stale[] = {product / "cmd.archive.tmp.Ab12Cd", support / ".ZemConfig.tmp.Qw12Er"};
    for (const auto& p : stale) plantLeftover(p);
    plantLeftover(product / "notes.tmp");  // not our pattern
    // Another root process (the -protect job, the upgrade app, the package's scripts) began this
    // write a moment before the start and has yet to rename it.
    const fs::path beingWritten = support / ".ZemConfig.tmp.Rt56Yu";
    plantLeftover(beingWritten, 5);
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(root_ / "elsewhere/target") << "keep";
    fs::create_symlink(root_ / "elsewhere/target", product / "link.tmp.Zz99Zz");
    // An upgrade app that outlives the daemon must not keep the daemon's lock.
    const fs::path marlet = product / "AppUpgrade/Perrow.app/Contents/MacOS/Marlet";
    fs::create_directories(marlet.parent_path());
    std::ofstream(marlet)
        << "#!/bin/sh\necho $$ >> \"$RAVAVIZA_ROOT/marlet.pid\"\nexec sleep 60 >/dev/null 2>&1\n";
    fs::permissions(marlet, fs::perms::owner_all);

    pid_ = start("-run");
    ASSERT_TRUE(waitFor([&] { return !fs::exists(stale[0]) && !fs::exists(stale[1]); }))
        << readText(logFile_);
    EXPECT_TRUE(fs::exists(product / "notes.tmp"));
    EXPECT_TRUE(fs::exists(beingWritten)) << "a write begun just before the start is left to its writer";
    EXPECT_TRUE(fs::is_symlink(product / "link.tmp.Zz99Zz"));
    EXPECT_EQ(readText(root_ / "elsewhere/target"), "keep");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "var/run/ravaviza/Hollin.run.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second copy logs why and ends; it leaves alone what may be the first one's work.
    const fs::path inUse = product / "config.archive.tmp.Zx98Yw";
    plantLeftover(inUse);
    EXPECT_EQ(runToExit("-run"), 1);
    EXPECT_NE(readText(logFile_).find("another Hollin -run holds"), std::string::npos) << readText(logFile_);
    EXPECT_TRUE(fs::exists(inUse));
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the first copy must go on";

    // Killed outright while its upgrade app lives on, the first copy releases the lock: the
    // next one runs and clears up.
    ASSERT_TRUE(waitFor([&] { return !readText(root_ / "marlet.pid").empty(); }));
    const pid_t upgradeApp = std::stoi(readText(root_ / "marlet.pid"));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    EXPECT_TRUE(testsupport::alive(upgradeApp));
    pid_ = start("-run");
    EXPECT_TRUE(waitFor([&] { return !fs::exists(inUse); })) << readText(logFile_);
    EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0);
    ASSERT_TRUE(waitFor([&] { return readText(root_ / "marlet.pid") != std::to_string(upgradeApp) + "\n"; }));
    std::istringstream pids(readText(root_ / "marlet.pid"));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
}

// The daemon starts with the unused TLS library's load-time start-up turned off, and what it
// starts gets the environment its starter gave: its own setting is not passed on, one given by
// the starter is.
TEST_F(HollinProcess, RunTurnsOffUnusedTlsStartWithoutPassingItOn) {
    struct Row {
        const char* given;  // the variable as the starter sets it; nullptr: unset
        const char* childSees;
    };
    const Row rows[] = {{nullptr, ""}, {"1", "GNUTLS_NO_IMPLICIT_INIT=1\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given ? row.given : "unset");
        testsupport::TempFolder folder{"rav-hollin-env", 0755};
        root_ = folder.path();
        const fs::path marlet =
            root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$/AppUpgrade/Perrow.app/Contents/MacOS/Marlet";
        fs::create_directories(marlet.parent_path());
        std::ofstream(marlet)
            << "#!/bin/sh\nenv | grep -E '^(GNUTLS_NO_IMPLICIT_INIT|RAVAVIZA_HOLLIN_REEXEC)=' "
               "> \"$RAVAVIZA_ROOT/marlet.env.tmp\"\n"
               "mv \"$RAVAVIZA_ROOT/marlet.env.tmp\" \"$RAVAVIZA_ROOT/marlet.env\"\n";
        fs::permissions(marlet, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

        if (row.given) ::setenv("GNUTLS_NO_IMPLICIT_INIT", row.given, 1);
        pid_ = start("-run");
        ::unsetenv("GNUTLS_NO_IMPLICIT_INIT");
        ASSERT_TRUE(waitFor([&] { return fs::exists(root_ / "marlet.env"); }));
        EXPECT_EQ(readText(root_ / "marlet.env"), row.childSees);

        // The running image was started with the setting on (its initial environment).
        std::string environ = readText("/proc/" + std::to_string(pid_) + "/environ");
        EXPECT_NE(environ.find(std::string("GNUTLS_NO_IMPLICIT_INIT=") + (row.given ? row.given : "1")),
                  std::string::npos);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Started once more without the TLS start-up, the daemon still goes by its own name: ps shows
// Hollin, and matching by process name (pgrep -x) finds it. Its arguments are as given.
TEST_F(HollinProcess, RunKeepsItsNameAfterItsSecondStart) {
    pid_ = start("-run");
    const std::string proc = "/proc/" + std::to_string(pid_);
    ASSERT_TRUE(waitFor([&] { return readText(logFile_).find("Hollin run") != std::string::npos; }))
        << readText(logFile_);
    // The second start has happened: the running image began with the setting on.
    ASSERT_NE(readText(proc + "/environ").find("GNUTLS_NO_IMPLICIT_INIT=1"), std::string::npos);
    EXPECT_EQ(readText(proc + "/comm"), "Hollin\n");
    EXPECT_EQ(readText(proc + "/cmdline"), std::string(HOLLIN_EXECUTABLE) + '\0' + "-run" + '\0');
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(proc + "/exe", ec), fs::canonical(HOLLIN_EXECUTABLE));

    // pgrep matches the name exactly; other tests' daemons may be listed too.
    spawn::Options pgrep;
    pgrep.program = "pgrep";
    pgrep.argv = {"pgrep", "-x", "Hollin"};
    spawn::RunLimits limits;
    limits.deadline = 60s;
    const spawn::RunResult listed = spawn::run(pgrep, limits);
    ASSERT_TRUE(listed.started()) << "pgrep: errno " << listed.spawnError;
    std::istringstream pids(listed.output);
    bool found = false;
    for (pid_t pid; pids >> pid;) found = found || pid == pid_;
    EXPECT_TRUE(found) << "pgrep -x Hollin listed: " << listed.output;
}

}  // namespace

}  // namespace ravaviza
