// ravaviza-servers: the administrator's way to set or show the machine's server list, the keyed
// archive .ZemConfig that names the management server every process talks to. The daemon's -run
// and -protect jobs, the report service and the UI app watch that file and reload it when it is
// replaced, so writing it is all a change takes.
//
// It runs as root (sudo, or pkexec through the product's polkit action) and takes nothing from
// its caller but the one argument: its root prefix is where its own program lies, never the
// environment, and it writes only into folders that root alone can change.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/LogSink.h"
#include "common/server/ZemServerConfig.h"
#include "contract/AdminCommands.h"
#include "helpers/RootApp.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/paths/Paths.h"
#include "platform/tools/ToolMain.h"
#include "upgrade/engine/UpgradeRules.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: ravaviza-servers [--show]\n"
    "       ravaviza-servers HOST_PORT[,HOST_PORT[,HOST_PORT]]\n"
    "Shows or sets the management servers of this machine: the intranet, extranet and domain\n"
    "server, each a host name or IPv4 address and a port joined by '_'. A single server serves\n"
    "as intranet and extranet server; without a domain server the intranet host on port 443 is.\n"
    "The daemon, the report service and the tray app take a new list within a few seconds.\n"
    "Root only (sudo or pkexec).\n"
    "example: ravaviza-servers mdm.example.com_443,mdm.example.com_8443\n";

// A list longer than three servers' worth of text is not one.
constexpr size_t kMaxListBytes = 3 * (253 + 1 + 5) + 2;

struct Outcome {
    std::string output;
    std::string error;
    int status = 0;
};

Outcome failure(int status, const std::string& why) {
    return {{}, std::string(contract::kServersCommandName) + ": " + why + "\n", status};
}

// Letters, digits and the separators of the list only: no control character, space or
// parenthesis reaches the reader, so the whole text is the list it reads.
bool plainListText(std::string_view text) {
    if (text.empty() || text.size() > kMaxListBytes) return false;
    size_t commas = 0;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '-' && c != ':' && c != '_' && c != ',') return false;
        if (c == ',') ++commas;
    }
    return commas < upgraderules::kMaxServers;
}

std::string serverText(const std::optional<std::string>& host, uint64_t port) {
    return host ? *host + ":" + std::to_string(port) : std::string("none");
}

// The servers as every process reads them from the file.
Outcome show() {
    if (!fs::exists(paths::serverConfigFile()))
        return failure(contract::kServersCommandRefused,
                       "no server list is set (" + paths::serverConfigFile() + ")");
    common::ZemServerConfig config;
    config.updateServerConfig();
    if (config.intranet_port() == 0 && !config.intranet_server())
        return failure(contract::kServersCommandNotWritten,
                       paths::serverConfigFile() + " holds no server list");
    Outcome out;
    out.output = "intranet server: " + serverText(config.intranet_server(), config.intranet_port()) + "\n" +
                 "extranet server: " + serverText(config.extranet_server(), config.extranet_port()) + "\n" +
                 "domain server: " + serverText(config.domain_server(), config.domain_port()) + "\n";
    return out;
}

// Who asked: the user pkexec or sudo ran the command for, else the caller itself.
std::string asker() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        if (const char* value = std::getenv(name)) return std::string(name) + " " + value;
    }
    return "uid " + std::to_string(::getuid());
}

Outcome set(const std::string& text, const std::string& askedBy) {
    const upgraderules::ServerList list = upgraderules::serverListFromUrl("(" + text + ")");
    if (!plainListText(text) || list.status != upgraderules::ServerListStatus::Ok)
        return failure(contract::kServersCommandBadText,
                       "not a server list: give HOST_PORT[,HOST_PORT[,HOST_PORT]] with host names or "
                       "IPv4 addresses and ports 0-65535");
    const std::string folder = paths::machineSupportFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Every folder down to the file is root's alone, so the rename lands where the path says.
    if (!helperscaffold::rootOnlyFolder(folder))
        return failure(contract::kServersCommandNotWritten,
                       folder + " is not a folder that root alone can change");
    archive::Array servers;
    for (const auto& entry : list.entries) servers.push_back(archive::Array{entry.host, entry.port});
    if (!archive::archiveRootObjectToFile(archive::Value(servers), paths::serverConfigFile(), 0644))
        return failure(contract::kServersCommandNotWritten, "cannot write " + paths::serverConfigFile());
    common::processLog().writeLog("[ravaviza-servers] server list set to " + text + " (asked by " + askedBy +
                                  ")");
    common::flushProcessLog();
    return show();
}

Outcome run(int argc, char** argv) {
    if (::geteuid() != 0)
        return failure(contract::kServersCommandRefused,
                       "only root can show or set the server list; run it with sudo or pkexec");
    const std::string askedBy = asker();
    // Nothing of the caller's environment but what the root apps' allow-list keeps.
    if (std::optional<std::string> refused =
            helperscaffold::enterInstalledRootTool(contract::kServersCommand))
        return failure(contract::kServersCommandRefused, *refused);

    const std::vector<std::string> args = tooling::arguments(argc, argv);
    if (args.empty() || (args.size() == 1 && args[0] == "--show")) return show();
    if (args.size() == 1 && !args[0].starts_with("-")) return set(args[0], askedBy);
    return {{}, kUsage, contract::kServersCommandBadText};
}

}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (auto answered = tooling::answerHelpOrVersion(argc, argv, contract::kServersCommandName, kUsage))
        return *answered;
    return tooling::finish(run(argc, argv));
}
