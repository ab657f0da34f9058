// Two more ways for the daemon's installer and services to run a program: with its outputs
// sorted into text and an error of the daemon's own domain, or handed to a completion. Every run
// has a deadline after which the child's process group is ended, so neither call waits for ever.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/process/TaskHelper.h"
#include "platform/core/Error.h"
#include "platform/core/Result.h"

namespace ravaviza::hollin {

class TaskHelperExtension {
  public:
    static constexpr const char* kErrorDomain = "com.velmora.Zem";
    static constexpr long kErrorCode = -10001;
    static constexpr std::chrono::milliseconds kDefaultDeadline{120'000};

    // What a program run by excuteLaunchPath left: its task, its output and, for a non-empty
    // error output (the text, or "unknown error" when it is not UTF-8) or a run that outlived the
    // deadline, an error of kErrorDomain and kErrorCode.
    struct LaunchRun {
        calix::TaskHandle task;
        std::string result;
        std::optional<core::ErrorValue> error;
    };

    // Runs path with arguments and reads both outputs to their end. A program that cannot be
    // started fails with kErrorDomain, kErrorCode and the reason.
    static core::Result<LaunchRun> excuteLaunchPath(const std::string& path,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds deadline = kDefaultDeadline);

    // Runs path with argvs and calls completion on this thread, before returning, with the output
    // and the error output (each nothing when empty). When no file exists at path nothing runs
    // and completion gets nothing twice.
    static void excuteTaskPath(
        const std::string& path, const std::vector<std::string>& argvs,
        const std::function<void(std::optional<std::string>, std::optional<std::string>)>& completion,
        std::chrono::milliseconds deadline = kDefaultDeadline);
};

}  // namespace ravaviza::hollin
