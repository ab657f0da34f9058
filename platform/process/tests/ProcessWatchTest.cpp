// Following a few programs' processes without reading all of /proc on every look: processes that
// start, end or go on to run something else, folders that appear or are replaced, and the
// machine's other processes, which must not make a look cost more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/ProcessWatch.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace fs = std::filesystem;

namespace {

using proclist::ProcessWatch;

class ProgramWatch : public ::testing::Test {
  protected:
    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A copy of sleep at path.
    static std::string program(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms(0755));
        return path;
    }

    pid_t start(const std::string& file, std::vector<std::string> argv) {
        const pid_t pid = testsupport::startProgram(file, std::move(argv));
        if (pid > 0) children_.push_back(pid);
        EXPECT_GT(pid, 0);
        return pid;
    }

    void stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    }

    static std::vector<pid_t> pids(ProcessWatch& watch, const std::string& program) {
        std::vector<pid_t> out;
        for (const auto& p : watch.processesOf(program)) out.push_back(p.pid);
        return out;
    }

    static bool finds(ProcessWatch& watch, const std::string& program, pid_t pid) {
        return testsupport::eventually([&] {
            const auto found = pids(watch, program);
            return std::find(found.begin(), found.end(), pid) != found.end();
        });
    }

    static void skipWithoutExecEvents(const ProcessWatch& watch) {
        if (!watch.followsExecs())
            GTEST_SKIP() << "this machine gives no exec events (fanotify) to this process";
    }

    testsupport::TempFolder dir_{"procwatch", 0755};
    std::vector<pid_t> children_;
};

TEST_F(ProgramWatch, ProcessesThatStartAndEndAreFollowedWithoutReadingAllOfProc) {
    const std::string app = program(dir_.path() + "/App.app/Contents/MacOS/App");
    const std::string agent = program(dir_.path() + "/App.app/Contents/RQL/Agent");
    const pid_t before = start(app, {app, "60"});
    ProcessWatch watch({app, agent});
    skipWithoutExecEvents(watch);
    EXPECT_EQ(pids(watch, app), std::vector<pid_t>{before}) << "found by the first look's walk";
    EXPECT_TRUE(pids(watch, agent).empty());
    EXPECT_EQ(watch.walks(), 1u);

    const pid_t second = start(app, {app, "60"});
    const pid_t agentPid = start(agent, {agent, "60"});
    // A process of another program in a watched folder is not one of them.
    const std::string helper = program(dir_.path() + "/App.app/Contents/MacOS/Helper");
    const pid_t other = start(helper, {helper, "60"});
    EXPECT_TRUE(finds(watch, app, second));
    EXPECT_TRUE(finds(watch, agent, agentPid));
    EXPECT_EQ(pids(watch, app).size(), 2u);
    stop(before);
    EXPECT_EQ(pids(watch, app), std::vector<pid_t>{second});
    stop(agentPid);
    EXPECT_TRUE(pids(watch, agent).empty());
    EXPECT_TRUE(pids(watch, helper).empty()) << "only the programs watched are answered for";
    EXPECT_EQ(watch.walks(), 1u);
    stop(other);
}

TEST_F(ProgramWatch, AProcessThatGoesOnToRunAnotherProgramIsDropped) {
    // A script in the watched folder that, once told, replaces itself with sleep.
    const std::string script = dir_.path() + "/Tools/tool";
    const std::string flag = dir_.path() + "/go";
    fs::create_directories(fs::path(script).parent_path());
    std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e " << flag
                          << " ]; do sleep 0.05; done\nexec /bin/sleep 60\n";
    fs::permissions(script, fs::perms(0755));
    ProcessWatch watch({script});
    skipWithoutExecEvents(watch);
    EXPECT_TRUE(pids(watch, script).empty());
    const pid_t pid = start(script, {script});
    EXPECT_TRUE(finds(watch, script, pid));
    std::ofstream(flag) << "";
    EXPECT_TRUE(testsupport::eventually([&] {
        return testsupport::exeOf(pid) == "/usr/bin/sleep" || testsupport::exeOf(pid) == "/bin/sleep";
    }));
    EXPECT_TRUE(pids(watch, script).empty());
}

TEST_F(ProgramWatch, FoldersThatAppearOrAreReplacedAreWatchedFromThen) {
    const std::string bundle = dir_.path() + "/Later.app";
    const std::string app = bundle + "/Contents/MacOS/Later";
    ProcessWatch watch({app});
    skipWithoutExecEvents(watch);
    EXPECT_TRUE(pids(watch, app).empty());
    const uint64_t walks = watch.walks();
    EXPECT_TRUE(pids(watch, app).empty());
    EXPECT_EQ(watch.walks(), walks) << "a folder that is not there needs no walk";

    program(app);
    const pid_t first = start(app, {app, "60"});
    EXPECT_TRUE(finds(watch, app, first));

    // An upgrade puts a new bundle in the old one's place.
    const std::string staged = dir_.path() + "/Later.app.new";
    program(staged + "/Contents/MacOS/Later");
    fs::rename(bundle, dir_.path() + "/Later.app.old");
    fs::rename(staged, bundle);
    const pid_t second = start(app, {app, "60"});
    EXPECT_TRUE(finds(watch, app, second));
}

TEST_F(ProgramWatch, WithoutExecEventsOneWalkStandsForItsInterval) {
    const std::string app = program(dir_.path() + "/App.app/Contents/MacOS/App");
    std::atomic<int64_t> seconds{0};
    ProcessWatch::Options options;
    options.useExecEvents = false;
    options.fallbackWalkInterval = std::chrono::seconds(25);
    options.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };
    ProcessWatch watch({app}, options);
    EXPECT_FALSE(watch.followsExecs());
    const pid_t first = start(app, {app, "60"});
    EXPECT_EQ(pids(watch, app), std::vector<pid_t>{first});
    const pid_t second = start(app, {app, "60"});
    seconds = 24;
    EXPECT_EQ(pids(watch, app), std::vector<pid_t>{first}) << "no walk before the interval";
    stop(first);
    EXPECT_TRUE(pids(watch, app).empty()) << "an ended process is dropped at once";
    seconds = 25;
    EXPECT_EQ(pids(watch, app), std::vector<pid_t>{second});
    EXPECT_EQ(watch.walks(), 2u);
}

// The label cost: what a look costs does not grow with the machine's other processes.
TEST_F(ProgramWatch, ALookReadsNoMoreWithManyOtherProcessesRunning) {
    const std::string app = program(dir_.path() + "/App.app/Contents/MacOS/App");
    const std::string agent = program(dir_.path() + "/App.app/Contents/RQL/Agent");
    start(app, {app, "60"});
    ProcessWatch watch({app, agent});
    skipWithoutExecEvents(watch);
    auto readsOfALook = [&] {
        const uint64_t before = proclist::processRecordsRead();
        EXPECT_EQ(pids(watch, app).size(), 1u);
        EXPECT_TRUE(pids(watch, agent).empty());
        return proclist::processRecordsRead() - before;
    };
    readsOfALook();
    const uint64_t few = readsOfALook();
    std::vector<pid_t> others;
    for (int i = 0; i < 200; ++i) others.push_back(start("/bin/sleep", {"sleep", "60"}));
    const uint64_t many = readsOfALook();
    EXPECT_EQ(many, few) << "200 more processes on the machine";
    EXPECT_EQ(watch.walks(), 1u);
}

// The pidfds this process holds.
size_t heldPidfds() {
    return testsupport::descriptorsOf("anon_inode:[pidfd]");
}

// Any user can start the watched programs: however many do, the watch holds a bounded number of
// descriptors, answers for all of them, and gives back what it held for processes that ended
// without their program being looked up.
TEST_F(ProgramWatch, ManyCopiesOfAProgramHoldABoundedNumberOfDescriptors) {
    const std::string app = program(dir_.path() + "/App.app/Contents/MacOS/App");
    const std::string agent = program(dir_.path() + "/App.app/Contents/RQL/Agent");
    ProcessWatch watch({app, agent});
    skipWithoutExecEvents(watch);
    EXPECT_TRUE(pids(watch, agent).empty());
    const size_t before = heldPidfds();

    struct Case {
        const char* what;
        int copies;
    } cases[] = {{"a few, held", 50}, {"more than are held", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pid_t> copies;
        for (int i = 0; i < c.copies; ++i) copies.push_back(start(app, {app, "60"}));
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                pids(watch, agent);  // the exec events are read at any look
                return pids(watch, app).size() == copies.size();
            },
            std::chrono::seconds(120)));
        EXPECT_LE(heldPidfds(), before + 64);
        for (pid_t pid : copies) stop(pid);
        pids(watch, agent);
        EXPECT_EQ(heldPidfds(), before) << "ended processes are let go at a look for another program";
        EXPECT_TRUE(pids(watch, app).empty());
    }
}

}  // namespace

}  // namespace ravaviza
