#include "TaskHelper.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "framework/encoding/Utf8.h"
#include "platform/core/NoDestructor.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"
#include "platform/spawn/Spawn.h"
#include "platform/spawn/ToolEnvironment.h"

namespace ravaviza::calix {

namespace {

using std::chrono::milliseconds;

// Each stream keeps at most this much; the rest is drained and dropped so the child never
// stalls, and the run counts as failed rather than returning cut text.
constexpr size_t kMaxStreamBytes = 16u << 20;

constexpr const char* kTimedOut = "command timed out";
constexpr const char* kTooLarge = "command output too large";
constexpr const char* kReadFailed = "reading command output failed";

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The child runs in its own process group (so a deadline ends everything it started) on the
// caller's standard input, with no other descriptor of ours.
spawn::Options childOptions(const std::string& path, const std::vector<std::string>& argvs) {
    spawn::Options o;
    o.program = path;
    o.argv.reserve(argvs.size() + 1);
    o.argv.push_back(path);
    o.argv.insert(o.argv.end(), argvs.begin(), argvs.end());
    o.environment = spawn::toolEnvironment();
    o.grouping = spawn::Grouping::OwnGroup;
    o.input = spawn::Stream::inherit();
    return o;
}

// Runs until the command has closed both streams. A command still running then is reaped in the
// background and its group ended at the deadline (SIGTERM, then SIGKILL after the grace).
spawn::RunResult runCollecting(const std::string& path, const std::vector<std::string>& argvs,
                               milliseconds deadline, const std::function<void(TaskHandle)>& started) {
    spawn::RunLimits limits;
    limits.maxStreamBytes = kMaxStreamBytes;
    limits.deadline = deadline;
    limits.killGrace = TaskHelper::kKillGrace;
    limits.waitForExit = false;
    if (started) {
        limits.started = [&started](pid_t pid) { started(TaskHandle{pid}); };
    }
    return spawn::run(childOptions(path, argvs), limits);
}

// Why the streams do not hold the whole result, if they do not.
std::optional<std::string> failureOf(const spawn::RunResult& run) {
    if (run.timedOut) return kTimedOut;
    if (run.readFailed) return kReadFailed;
    if (run.outputTruncated || run.errorTruncated) return kTooLarge;
    return std::nullopt;
}

core::ErrorValue commandError(std::string reason) {
    return core::ErrorValue{"", -1, std::move(reason)};
}

core::ErrorValue errorFromStream(const std::string& err) {
    return commandError(utf8::isValid(err) ? err : std::string("unknown error"));
}

}  // namespace

TaskHelper& TaskHelper::sharedInstance() {
    // Threads still running at exit may use it: never destroyed.
    static core::NoDestructor<TaskHelper> instance;
    return *instance;
}

TaskRun TaskHelper::excuteTaskPath(const std::string& path, const std::vector<std::string>& argvs) {
    return excuteTaskPath(path, argvs, kDefaultDeadline);
}

TaskRun TaskHelper::excuteTaskPath(const std::string& path, const std::vector<std::string>& argvs,
                                   milliseconds deadline) {
    TaskRun outcome;
    if (!fileExists(path)) return outcome;
    spawn::RunResult run = runCollecting(path, argvs, deadline, nullptr);
    if (!run.started()) {
        outcome.output = commandError(std::strerror(run.spawnError));
        return outcome;
    }
    outcome.handle = TaskHandle{run.pid};
    if (std::optional<std::string> failure = failureOf(run)) {
        outcome.output = commandError(*failure);
    } else if (!run.error.empty()) {
        outcome.output = errorFromStream(run.error);
    } else if (utf8::isValid(run.output)) {
        outcome.output = std::move(run.output);
    }
    return outcome;
}

void TaskHelper::excuteTaskPath(
    const std::string& path, const std::vector<std::string>& argvs, std::function<void(TaskHandle)> isRunning,
    std::function<void(std::optional<std::string>, std::optional<core::ErrorValue>)> complete) {
    spawn::RunResult run = runCollecting(path, argvs, kDefaultDeadline, isRunning);
    std::optional<std::string> text;
    std::optional<core::ErrorValue> error;
    if (run.started()) {
        if (std::optional<std::string> failure = failureOf(run)) {
            error = commandError(*failure);
        } else {
            if (!run.output.empty() && utf8::isValid(run.output)) text = run.output;
            if (!run.error.empty()) error = errorFromStream(run.error);
        }
    }
    if (complete) complete(std::move(text), std::move(error));
}

void TaskHelper::startCMDApp(const std::string& path, const std::vector<std::string>& argvs,
                             bool ownSession) {
    if (!fileExists(path)) return;
    spawn::Options options = childOptions(path, argvs);
    if (ownSession) options.grouping = spawn::Grouping::OwnSession;
    options.output = spawn::Stream::inherit();
    options.error = spawn::Stream::inherit();
    auto child = spawn::start(options);
    if (!child) return;
    spawn::reapInBackground(child->pid, std::move(child->pidfd));
}

bool TaskHelper::processRunning(const std::string& name) {
    return !proclist::processesNamed(name).empty();
}

}  // namespace ravaviza::calix
