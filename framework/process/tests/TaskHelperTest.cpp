#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "TestSupport.h"
#include "framework/process/TaskHelper.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using calix::TaskHandle;
using calix::TaskHelper;

namespace {

using namespace std::chrono_literals;
using calixtest::eventually;

using calix::TaskRun;
using core::ErrorValue;

// Data reaches the script as its arguments ($1, ...), never inside the line.
TaskRun bash(const std::string& line, std::chrono::milliseconds deadline = 30s,
             const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"-c", line, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return TaskHelper::sharedInstance().excuteTaskPath("/bin/bash", argv, deadline);
}

// Waits (at most two minutes) until the file named by $1 exists: a child that runs until the
// test lets it go, instead of for a fixed time.
constexpr const char* kUntilGo = "for i in $(seq 2400); do [ -e \"$1\" ] && break; sleep 0.05; done; ";

// The text of a run that did not fail, or the reason of one that did, for messages.
std::string textOf(const TaskRun& r) {
    return r.output.ok() ? r.output.value() : "error: " + r.output.error().failureReason;
}

TEST(calix_process_TaskHelper, SortsOutputAndErrorStreams) {
    struct Case {
        const char* what;
        std::string line;
        std::optional<std::string> text;    // nothing: the run gives an error
        std::optional<std::string> reason;  // nothing: the run gives text
    } cases[] = {
        {"output keeps its line feed", "echo hello", "hello\n", std::nullopt},
        {"multi-byte output", "printf 'caf\\xc3\\xa9'", "caf\xc3\xa9", std::nullopt},
        {"error text drops the output", "echo out; echo err >&2", std::nullopt, "err\n"},
        {"error text on success status", "echo warning >&2; exit 0", std::nullopt, "warning\n"},
        {"silent failure gives empty text", "exit 1", "", std::nullopt},
        {"output that is not UTF-8 gives no text", "printf 'a\\xffb'", "", std::nullopt},
        {"error that is not UTF-8", "printf '\\xc0\\x80' >&2", std::nullopt, "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TaskRun r = bash(c.line);
        ASSERT_TRUE(r.handle.has_value());
        EXPECT_GT(r.handle->pid, 0);
        if (c.reason) {
            ASSERT_FALSE(r.output.ok()) << textOf(r);
            EXPECT_EQ(r.output.error(), (ErrorValue{"", -1, *c.reason}));
        } else {
            ASSERT_TRUE(r.output.ok()) << textOf(r);
            EXPECT_EQ(r.output.value(), *c.text);
        }
    }
}

TEST(calix_process_TaskHelper, ProgramsThatCannotStartReturnNoHandle) {
    testsupport::TempFolder dir;
    std::string notExecutable = dir.path() + "/plain.txt";
    calixtest::writeText(notExecutable, "echo hi\n");

    auto& runner = TaskHelper::sharedInstance();
    for (const std::string& path : {dir.path() + "/missing", std::string()}) {
        SCOPED_TRACE(path);
        TaskRun r = runner.excuteTaskPath(path, {"x"});
        EXPECT_TRUE(r.missing());
        EXPECT_FALSE(r.handle);
        ASSERT_TRUE(r.output.ok());
        EXPECT_EQ(r.output.value(), "");
    }

    // A file that exists but cannot be run is a failure the caller is told about.
    TaskRun r = runner.excuteTaskPath(notExecutable, {});
    EXPECT_FALSE(r.handle);
    EXPECT_FALSE(r.missing());
    ASSERT_FALSE(r.output.ok());
    EXPECT_EQ(r.output.error(), (ErrorValue{"", -1, std::strerror(EACCES)}));
}

TEST(calix_process_TaskHelper, DrainsLargeStreamsWithoutStalling) {
    // 1 MiB is far beyond a pipe's buffer: reading one stream to its end before the other
    // would leave the child blocked and the run would end at its deadline instead.
    TaskRun errorFirst = bash("head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done", 20s);
    ASSERT_TRUE(errorFirst.handle);
    ASSERT_FALSE(errorFirst.output.ok());
    EXPECT_EQ(errorFirst.output.error().failureReason, std::string(1 << 20, 'e'));

    TaskRun outputOnly = bash("head -c 1048576 /dev/zero | tr '\\0' o", 20s);
    ASSERT_TRUE(outputOnly.output.ok());
    EXPECT_EQ(outputOnly.output.value(), std::string(1 << 20, 'o'));
}

TEST(calix_process_TaskHelper, StreamBeyondSixteenMebibytesIsCappedAndTheRunEnds) {
    // 17 MiB: the runner keeps draining past its cap, so the child finishes instead of stalling
    // on a full pipe, and the run reports the cut rather than returning partial text.
    auto start = std::chrono::steady_clock::now();
    TaskRun r = bash("head -c 17825792 /dev/zero | tr '\\0' o", 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "ended by the child, not the deadline";
    ASSERT_TRUE(r.handle);
    ASSERT_FALSE(r.output.ok());
    EXPECT_EQ(r.output.error(), (ErrorValue{"", -1, "command output too large"}));
    EXPECT_TRUE(eventually([] { return calixtest::zombieChildren() == 0; }));
}

TEST(calix_process_TaskHelper, ThousandRunsLeaveNoZombieOrDescriptor) {
    size_t descriptorsBefore = calixtest::openDescriptors();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(TaskHelper::sharedInstance().excuteTaskPath("/bin/true", {}).handle.has_value())
            << "run " << i;
    }
    EXPECT_EQ(calixtest::zombieChildren(), 0u);
    EXPECT_EQ(calixtest::openDescriptors(), descriptorsBefore);
}

TEST(calix_process_TaskHelper, ChildrenGetFixedSearchPathAndLocale) {
    testsupport::TempRoot root;
    testsupport::EnvGuard env({"PATH", "LANG", "LC_ALL", "CALIX_PASSED_THROUGH"});
    ::setenv("PATH", "/nowhere", 1);
    ::setenv("LANG", "xx_XX.bogus", 1);
    ::setenv("LC_ALL", "xx_XX.bogus", 1);
    ::setenv("CALIX_PASSED_THROUGH", "yes", 1);
    // A stand-in in the tool folder must win over any program of the same name.
    std::filesystem::create_directories(paths::toolFolder());
    std::string tool = paths::toolFolder() + "/uname";
    calixtest::writeText(tool, "#!/bin/sh\necho stand-in\n");
    ::chmod(tool.c_str(), 0755);

    TaskRun r = bash("echo \"$PATH|$LANG|$LC_ALL|$RAVAVIZA_ROOT|$CALIX_PASSED_THROUGH\"; uname");
    ASSERT_TRUE(r.output.ok()) << textOf(r);
    EXPECT_EQ(r.output.value(),
              root.path() +
                  "/usr/libexec/ravaviza:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|"
                  "C.UTF-8|C.UTF-8|" +
                  root.path() + "|yes\nstand-in\n");
}

TEST(calix_process_TaskHelper, ChildrenInheritNoOtherDescriptor) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    std::string probe = "/proc/self/fd/" + std::to_string(leaky);
    TaskRun r = bash("if [ -e \"$1\" ]; then echo leaked; else echo closed; fi", 30s, {probe});
    ::close(leaky);
    EXPECT_EQ(textOf(r), "closed\n");
}

TEST(calix_process_TaskHelper, DeadlineKillsTheWholeProcessGroup) {
    struct Case {
        const char* what;
        std::string line;
        std::chrono::milliseconds deadline;
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {"terminate signal suffices", "sleep 30 & sleep 30", 300ms, 300ms},
        // Ignoring SIGTERM (inherited by both sleeps) leaves SIGKILL after the grace. A SIGTERM
        // before the trap would end bash plainly: the deadline leaves bash the time to set it.
        {"terminate ignored", "trap '' TERM; sleep 30 & sleep 30", 3s, 3s + TaskHelper::kKillGrace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        TaskRun r = bash(c.line, c.deadline);
        auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r.handle);
        EXPECT_GE(elapsed, c.atLeast);
        // Left to itself the command runs its 30 s.
        EXPECT_LT(elapsed, 20s);
        ASSERT_FALSE(r.output.ok()) << textOf(r);
        EXPECT_EQ(r.output.error(), (ErrorValue{"", -1, "command timed out"}));
        pid_t group = r.handle->pid;
        EXPECT_TRUE(eventually([&] { return calixtest::liveMembersOfGroup(group) == 0; }));
        EXPECT_TRUE(eventually([] { return calixtest::zombieChildren() == 0; }));
    }
}

TEST(calix_process_TaskHelper, CommandThatClosesItsStreamsIsReapedLater) {
    testsupport::TempFolder dir;
    const std::string go = dir.path() + "/go";
    auto start = std::chrono::steady_clock::now();
    // The command runs on until the test lets it go; a run that waited for its end would last
    // until the run's own deadline of 30 s.
    TaskRun r = bash(std::string("exec >&- 2>&-; ") + kUntilGo, 30s, {go});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    calixtest::writeText(go, "");
    ASSERT_TRUE(r.handle);
    EXPECT_EQ(textOf(r), "");
    pid_t pid = r.handle->pid;
    // Reaped by the runner, not by us: our own waitpid finds no such child.
    EXPECT_TRUE(eventually([pid] { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(calixtest::zombieChildren(), 0u);
}

TEST(calix_process_TaskHelper, CallbackRunReportsBothStreamsAfterTheHandle) {
    std::vector<std::string> events;
    std::optional<TaskHandle> seen;
    std::optional<std::string> text;
    std::optional<ErrorValue> error;
    TaskHelper::sharedInstance().excuteTaskPath(
        "/bin/bash", {"-c", "echo out; echo err >&2"},
        [&](TaskHandle h) {
            events.push_back("running");
            seen = h;
        },
        [&](std::optional<std::string> t, std::optional<ErrorValue> e) {
            events.push_back("complete");
            text = std::move(t);
            error = std::move(e);
        });
    EXPECT_EQ(events, (std::vector<std::string>{"running", "complete"}));
    ASSERT_TRUE(seen);
    EXPECT_GT(seen->pid, 0);
    EXPECT_EQ(text, "out\n");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (ErrorValue{"", -1, "err\n"}));
}

TEST(calix_process_TaskHelper, CallbackRunOfMissingProgramCompletesWithNeither) {
    bool running = false;
    int completions = 0;
    TaskHelper::sharedInstance().excuteTaskPath(
        "/nonexistent/program", {}, [&](TaskHandle) { running = true; },
        [&](std::optional<std::string> t, std::optional<ErrorValue> e) {
            ++completions;
            EXPECT_FALSE(t);
            EXPECT_FALSE(e);
        });
    EXPECT_FALSE(running);
    EXPECT_EQ(completions, 1);
}

TEST(calix_process_TaskHelper, StartedAppRunsOnWithoutBlockingAndIsReaped) {
    testsupport::TempFolder dir;
    const std::string go = dir.path() + "/go", marker = dir.path() + "/done";
    auto start = std::chrono::steady_clock::now();
    // The app runs on until the test lets it go; a start that waited for it would wait minutes.
    TaskHelper::sharedInstance().startCMDApp(
        "/bin/bash", {"-c", std::string(kUntilGo) + "echo $$ > \"$2\"", "bash", go, marker});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(std::filesystem::exists(marker));
    calixtest::writeText(go, "");

    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(marker) && !calixtest::readText(marker).empty(); },
                   std::chrono::seconds(30)));
    pid_t pid = std::stoi(calixtest::readText(marker));
    EXPECT_TRUE(eventually([pid] { return !calixtest::procStat(pid).has_value(); }));
    EXPECT_EQ(calixtest::zombieChildren(), 0u);

    TaskHelper::sharedInstance().startCMDApp(dir.path() + "/missing", {});
    EXPECT_EQ(calixtest::zombieChildren(), 0u);
}

}  // namespace

}  // namespace ravaviza
