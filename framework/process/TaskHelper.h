// The command runner shared by every root process: runs a program with an argument vector,
// drains its output and error streams together and sorts them into text or an error value.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Result.h"

namespace ravaviza::core {
template <typename T>
class NoDestructor;
}  // namespace ravaviza::core

namespace ravaviza::calix {

// Identifies a started child. The runner reaps it, so the pid may be reused once the call ends.
struct TaskHandle {
    pid_t pid = -1;
};

// One run of a command: the child it started, and its output text or its error.
struct [[nodiscard]] TaskRun {
    std::optional<TaskHandle> handle;  // nothing when no child was started
    core::Result<std::string> output = std::string();

    // No file at the path: nothing started and nothing failed.
    bool missing() const { return !handle && output.ok(); }
};

class TaskHelper {
  public:
    // A command still running this long after its start has its process group sent SIGTERM,
    // then SIGKILL after kKillGrace; the run then reports an error.
    static constexpr std::chrono::milliseconds kDefaultDeadline{600'000};
    static constexpr std::chrono::milliseconds kKillGrace{2'000};

    static TaskHelper& sharedInstance();

    // Runs path with argvs and waits until the command has closed both streams. Output alone
    // gives the text (emptied when not UTF-8); any error-stream text gives an error instead
    // (empty domain, code -1, the text as reason) and drops the output; a silent command gives
    // empty text. No handle and empty text when no file exists at path; no handle and an error
    // when the file cannot be started.
    TaskRun excuteTaskPath(const std::string& path, const std::vector<std::string>& argvs);
    TaskRun excuteTaskPath(const std::string& path, const std::vector<std::string>& argvs,
                           std::chrono::milliseconds deadline);

    // Runs path with argvs, hands the started child to isRunning, and after both streams have
    // ended calls complete on this thread with the text (output non-empty) and the error
    // (error stream non-empty), both possibly set. A program that cannot be started gets
    // complete with neither.
    void excuteTaskPath(
        const std::string& path, const std::vector<std::string>& argvs,
        std::function<void(TaskHandle)> isRunning,
        std::function<void(std::optional<std::string>, std::optional<core::ErrorValue>)> complete);

    // Starts path with argvs on the caller's standard streams in its own process group and
    // returns at once; the child is reaped in the background when it exits.
    // ownSession: the app leads a session of its own, so the supervisor ending the caller's job
    // (which ends the job's whole session) leaves it running, as the upgrade app must while the
    // package it installs reloads the daemon's jobs.
    void startCMDApp(const std::string& path, const std::vector<std::string>& argvs, bool ownSession = false);

    // Whether a live process of that name runs for any user.
    bool processRunning(const std::string& name);

  private:
    template <typename>
    friend class core::NoDestructor;
    TaskHelper() = default;
};

}  // namespace ravaviza::calix
