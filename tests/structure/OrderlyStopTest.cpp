// Each daemon process ends in order on SIGTERM: exit status 0, its last log line written, and
// the children that are not its own to stop left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ipc/NamedConnection.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::alive;
using testsupport::eventually;
using testsupport::readText;

namespace {

constexpr const char* kLogs = "Library/Logs/RavAviza/v5/Logs/";

class OrderlyStop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "the daemons run as root";
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the program in the temporary root, its standard error into stderrLog.
    void start(const std::string& exe, const std::vector<std::string>& args) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
            const int err = ::open((root_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) ::dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0);
    }

    bool vends(const std::string& name) {
        testsupport::EnvGuard env({"RAVAVIZA_ROOT"});
        ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
        return ipc::ConnectionProxy::lookup(name) != nullptr;
    }

    // Sends SIGTERM and returns the exit status (-1: ended by a signal; -2: still running after
    // a minute, far above what the stop takes on a loaded machine).
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 60s);
        if (!ended) return -2;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Under a sanitizer, a report is written to standard error whatever the exit status.
    std::string sanitizerReport() const {
        const std::string err = readText(root_ / "stderr.log");
        return err.find("Sanitizer") == std::string::npos ? "" : err;
    }

    static std::string lastLine(const std::string& text) {
        const size_t end = text.find_last_not_of('\n');
        if (end == std::string::npos) return "";
        const size_t begin = text.rfind('\n', end);
        return text.substr(begin == std::string::npos ? 0 : begin + 1,
                           end - (begin == std::string::npos ? 0 : begin + 1) + 1);
    }

    testsupport::TempFolder folder_{"rav-stop", 0755};
    fs::path root_ = folder_.path();
    pid_t pid_ = -1;
};

TEST_F(OrderlyStop, SigtermEndsEachDaemonWithStatusZeroAfterItsLastLine) {
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        std::string log;        // relative to the root
        const char* readyLine;  // logged once it has started
        const char* readyName;  // a connection it vends once it serves; null: none
        const char* stopLine;   // the last line of an orderly stop
    } cases[] = {
        {HOLLIN_EXECUTABLE,
         {"-run"},
         std::string(kLogs) + "Hollin-Info-1.log",
         "Hollin run",
         "com.velmora.ravaviza.heartbeat.protect",
         "-------------------- Hollin run: stopped --------------------"},
        {HOLLIN_EXECUTABLE,
         {"-protect"},
         std::string(kLogs) + "HollinExt-Info-1.log",
         "Hollin protect",
         nullptr,
         "-------------------- Hollin protect: stopped --------------------"},
        {TAMBER_EXECUTABLE,
         {"-run"},
         std::string(kLogs) + "Tamber-Info-1.log",
         "Bus process main start",
         "RavAviza_report_live_connection",
         "-------------------------- Bus process stopped --------------------------"},
        {LAUNCHD_EXECUTABLE,
         {"--no-boot-jobs"},
         "stderr.log",
         "launchd: listening on",
         nullptr,
         "launchd: stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.exe) + " " + c.args.front());
        fs::remove_all(root_);
        fs::create_directories(root_);
        start(c.exe, c.args);
        const fs::path log = root_ / c.log;
        ASSERT_TRUE(eventually([&] { return readText(log).find(c.readyLine) != std::string::npos; }))
            << "waited for \"" << c.readyLine << "\" in " << log << ":\n"
            << readText(log);
        if (c.readyName) {
            ASSERT_TRUE(eventually([&] { return vends(c.readyName); })) << "waited for " << c.readyName;
        }
        EXPECT_EQ(terminate(), 0) << readText(root_ / "stderr.log");
        EXPECT_NE(lastLine(readText(log)).find(c.stopLine), std::string::npos) << readText(log);
        EXPECT_EQ(sanitizerReport(), "");
    }
}

TEST_F(OrderlyStop, SigtermAtStartStillEndsInOrder) {
    // The signal may come before the main loop runs: it waits, blocked, for the loop.
    start(HOLLIN_EXECUTABLE, {"-run"});
    const fs::path log = root_ / kLogs / "Hollin-Info-1.log";
    ASSERT_TRUE(eventually([&] { return readText(log).find("Hollin run") != std::string::npos; }));
    EXPECT_EQ(terminate(), 0);
    EXPECT_NE(lastLine(readText(log)).find("Hollin run: stopped"), std::string::npos) << readText(log);
    EXPECT_EQ(sanitizerReport(), "");
}

TEST_F(OrderlyStop, RunLeavesTheUpgradeAppRunning) {
    const fs::path marlet =
        root_ / "Users/.AllUsers/RavAviza/RavAviza.EXE$/AppUpgrade/Perrow.app/Contents/MacOS/Marlet";
    fs::create_directories(marlet.parent_path());
    std::ofstream(marlet) << "#!/bin/sh\necho $$ > \"$RAVAVIZA_ROOT/marlet.pid\"\nexec sleep 300\n";
    fs::permissions(marlet, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    start(HOLLIN_EXECUTABLE, {"-run"});
    pid_t upgrade = -1;
    ASSERT_TRUE(eventually([&] {
        const std::string text = readText(root_ / "marlet.pid");
        upgrade = text.empty() ? -1 : std::stoi(text);
        return upgrade > 0;
    })) << "waited for the upgrade app to start";
    EXPECT_EQ(terminate(), 0);
    EXPECT_TRUE(alive(upgrade)) << "the upgrade app outlives the job that started it";
    EXPECT_EQ(sanitizerReport(), "");
    ::kill(upgrade, SIGKILL);
}

}  // namespace

}  // namespace ravaviza
