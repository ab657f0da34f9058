// ravaviza-logfolder: gives the asking user's own log folder (~/Library/Logs/RavAviza) back to
// that user when root made it, so the tray app can make its logs there. The tray app
// runs it through pkexec when it cannot make that folder.
//
// It takes no argument and acts only for the user pkexec (or sudo) ran it for, on that user's
// own folder, reached from the user's home one level at a time through descriptors: no caller
// can point root's change of owner at anything else. Its root prefix is where its own program
// lies, never the environment.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/logger/LogSink.h"
#include "contract/AdminCommands.h"
#include "helpers/RootApp.h"
#include "platform/core/UserFolder.h"
#include "platform/paths/Paths.h"
#include "platform/tools/ToolMain.h"

namespace ravaviza {

namespace {

constexpr const char* kUsage =
    "usage: ravaviza-logfolder\n"
    "Gives the asking user's log folder (~/Library/Logs/RavAviza) back to that user when root made\n"
    "it. Root only, for the user pkexec or sudo runs it for.\n";

struct Outcome {
    std::string output;
    std::string error;
    int status = 0;
};

Outcome failure(int status, const std::string& why) {
    return {{}, std::string(contract::kLogFolderCommandName) + ": " + why + "\n", status};
}

// The user pkexec or sudo ran the command for; nothing for root itself or a malformed id.
std::optional<uid_t> askingUser() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        if (*value == '\0' || std::strlen(value) > 10 ||
            std::strspn(value, "0123456789") != std::strlen(value))
            return std::nullopt;
        const unsigned long uid = std::strtoul(value, nullptr, 10);
        return uid == 0 || uid > 0xfffffffeUL ? std::nullopt : std::optional<uid_t>(static_cast<uid_t>(uid));
    }
    return std::nullopt;
}

Outcome run(int argc, char** argv) {
    if (!tooling::arguments(argc, argv).empty()) return {{}, kUsage, 2};
    if (::geteuid() != 0) return failure(1, "root only; the tray app runs it through pkexec");
    const std::optional<uid_t> uid = askingUser();
    if (std::optional<std::string> refused =
            helperscaffold::enterInstalledRootTool(contract::kLogFolderCommand))
        return failure(1, *refused);
    if (!uid)
        return failure(1,
                       "it acts for the user pkexec or sudo runs it for, and none other than root is named");
    const std::optional<helperscaffold::ActingUser> user = helperscaffold::accountOf(*uid);
    if (!user || user->home.empty()) return failure(1, "no account has the id " + std::to_string(*uid));
    auto logs = fileio::UserFolder::open(user->home, {"Library", "Logs"}, {user->uid, user->gid}, false);
    if (!logs) return failure(3, user->home + "/Library/Logs is not a folder of " + user->name);
    using Result = fileio::UserFolder::Handover::Outcome;
    const fileio::UserFolder::Handover handover = logs->giveFolderToOwner("RavAviza");
    if (handover.outcome == Result::Failed)
        return failure(3,
                       "cannot give the log folder to " + user->name + ": " + std::strerror(handover.error));
    if (handover.outcome == Result::Given) {
        common::processLog().writeLog("[ravaviza-logfolder] log folder owner " +
                                      std::to_string(handover.previousOwner) + " given to " + user->name);
        common::flushProcessLog();
    }
    return {};
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (auto answered = tooling::answerHelpOrVersion(argc, argv, contract::kLogFolderCommandName, kUsage))
        return *answered;
    return tooling::finish(run(argc, argv));
}
