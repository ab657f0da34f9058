#include "ServerAddressRequest.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/logger/LogWriter.h"
#include "contract/AdminCommands.h"
#include "contract/SupportFiles.h"
#include "platform/archive/Value.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "ui/session/login/UserStateFolder.h"

namespace ravaviza::hux {

namespace {

constexpr common::LogWriter logLine{common::processLog, "[ServerAddress] "};

// The administrator prompt waits for a person.
constexpr std::chrono::milliseconds kAdministratorDeadline{600'000};
// pkexec's statuses for a dismissed prompt and for an authorisation not obtained.
constexpr int kPromptDismissed = 126;
constexpr int kNotAuthorized = 127;

std::string administratorPrompt() {
    const std::string own = paths::toolFolder() + "/pkexec";
    return ::access(own.c_str(), X_OK) == 0 ? own : std::string("/usr/bin/pkexec");
}

std::shared_ptr<dispatch::WorkQueue> administratorQueue() {
    static const std::shared_ptr<dispatch::WorkQueue> queue =
        dispatch::WorkQueue::create("com.velmora.ravaviza.servers");
    return queue;
}

AdministratorOutcome runServersCommand(const std::string& list) {
    const std::string pkexec = administratorPrompt();
    spawn::Options options;
    options.program = pkexec;
    options.argv = {pkexec, paths::under(contract::kServersCommand), list};
    spawn::RunLimits limits;
    limits.deadline = kAdministratorDeadline;
    limits.maxStreamBytes = 64 * 1024;
    const spawn::RunResult run = spawn::run(options, limits);
    if (!run.started()) {
        logLine(pkexec + ": " + std::strerror(run.spawnError));
        return AdministratorOutcome::Failed;
    }
    const int status = run.waitStatus ? spawn::exitStatusFromWait(*run.waitStatus) : -1;
    if (status == 0) return AdministratorOutcome::Set;
    logLine("the server list was not set: " +
            (run.timedOut ? std::string("no answer from the administrator prompt")
                          : "exit status " + std::to_string(status)) +
            (run.error.empty() ? std::string() : " " + run.error));
    if (status == kPromptDismissed || status == kNotAuthorized) return AdministratorOutcome::Refused;
    return AdministratorOutcome::Failed;
}

}  // namespace

bool writeServerAddressRequest(const QString& host, const QString& port) {
    const std::string h = host.toStdString();
    const std::string p = port.toStdString();
    return UserStateFolder::write(contract::kDomainOrIpArchive,
                                  archive::Array{archive::Array{h, p}, archive::Array{h, p}});
}

bool machineHasServerList() {
    std::error_code ec;
    return std::filesystem::exists(paths::serverConfigFile(), ec);
}

void setServerListAsAdministrator(const QString& host, const QString& port,
                                  std::function<void(AdministratorOutcome)> completion) {
    const std::string server = host.toStdString() + "_" + port.toStdString();
    administratorQueue()->dispatch([list = server + "," + server, completion = std::move(completion)] {
        const AdministratorOutcome outcome = runServersCommand(list);
        dispatch::WorkQueue::main()->dispatch([completion, outcome] {
            if (completion) completion(outcome);
        });
    });
}

bool isPureNumandCharacters(const QString& text, bool refuseEmptyAndZero) {
    if (refuseEmptyAndZero && (text.isEmpty() || text == QLatin1String("0"))) return false;
    for (QChar c : text)
        if (!c.isDigit()) return false;
    return true;
}

}  // namespace ravaviza::hux
