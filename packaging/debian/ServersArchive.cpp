// Build tool of the Debian package: turns the organisation's server list, given as the text between
// the parentheses of an upgrade package address ("host_port,host_port"), into the server
// configuration archive that the package's postinst places on first install.
#include <cstdio>
#include <string>

#include "platform/archive/KeyedArchive.h"
#include "upgrade/engine/UpgradeRules.h"

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (argc != 3) {
        std::fprintf(stderr, "usage: ravaviza_servers_archive HOST_PORT[,HOST_PORT...] OUTPUT\n");
        return 2;
    }
    // The same reading as the package address's list, so both ways in accept the same text.
    const upgraderules::ServerList list = upgraderules::serverListFromUrl("(" + std::string(argv[1]) + ")");
    if (list.status != upgraderules::ServerListStatus::Ok) {
        std::fprintf(stderr, "ravaviza_servers_archive: not a server list: %s\n", argv[1]);
        return 1;
    }
    archive::Array servers;
    for (const auto& entry : list.entries) servers.push_back(archive::Array{entry.host, entry.port});
    if (!archive::archiveRootObjectToFile(archive::Value(servers), argv[2])) {
        std::fprintf(stderr, "ravaviza_servers_archive: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
