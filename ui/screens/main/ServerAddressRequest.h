// How the address entries (the main view's first tab and the server sheet) set the management
// server. While the machine has no server list, the per-user request domianorip.archive in the
// user's RavAvizaL folder proposes one, which the daemon turns into the machine-wide server
// configuration. Once a list exists only an administrator changes it: the entries run the servers
// command through pkexec.
#pragma once

#include <QString>
#include <functional>

namespace ravaviza::hux {

// Writes [[host, port], [host, port]] (intranet and extranet alike); false when it was not written.
bool writeServerAddressRequest(const QString& host, const QString& port);

// Whether the machine has a server list (.ZemConfig).
bool machineHasServerList();

enum class AdministratorOutcome {
    Set,      // the command set the list
    Refused,  // the administrator prompt was dismissed or refused (pkexec's 126 and 127)
    Failed,   // pkexec or the command failed otherwise
};
// Runs "pkexec <servers command> host_port,host_port" (the pair as intranet and extranet server) on
// a queue of its own, pkexec from the product's tool folder when one is installed there; the
// completion runs on the main queue.
void setServerListAsAdministrator(const QString& host, const QString& port,
                                  std::function<void(AdministratorOutcome)> completion);

// True when nothing is left after the decimal digits are taken from both ends of the text; the
// main view's entry also refuses an empty text and "0".
bool isPureNumandCharacters(const QString& text, bool refuseEmptyAndZero);

}  // namespace ravaviza::hux
