// Configuration profiles on Linux: an 802.1X profile's Wi-Fi and wired payloads become
// NetworkManager keyfiles (one connection per payload; EAP-TLS with the profile's identity, or
// PEAP/TTLS with the user name and password the payload carries) and certificate files, each
// tagged with the profile's identifier so that removal by identifier finds exactly what the
// install made. A user profile (installed for one user) becomes connections only that user may
// use (permissions=user:NAME;), kept apart from the machine-wide install of the same identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ravaviza::profiles {

// Where NetworkManager reads system connections, under the root prefix.
std::string connectionsFolder();
// Where the certificates and identities of installed profiles are kept, one folder per identifier.
std::string profilesFolder();

// An identifier that may name files: 1 to 200 of [A-Za-z0-9._-], not starting with '.'.
bool validIdentifier(const std::string& identifier);

// A user name a user profile may name: a portable name (letters, digits, '.', '_', '-', not
// starting with '-') of at most 32 characters, of an account the machine knows, not root.
bool validUserName(const std::string& user);

struct Outcome {
    bool ok = false;
    std::string message;  // the error text when not ok
};

// A file the install writes, with its whole content.
struct PlannedFile {
    std::string path;
    std::vector<uint8_t> content;
};

// What installing a profile writes: the certificates and the profile itself in the profile's
// folder, one NetworkManager keyfile per Wi-Fi or wired payload. error is set, and nothing else,
// when the profile cannot be installed whole.
struct InstallPlan {
    std::string error;
    std::string identifier;
    std::vector<PlannedFile> files;
    std::vector<PlannedFile> keyfiles;
};

// Why NetworkManager would refuse a keyfile's connection; empty when it accepts it.
using KeyfileCheck = std::function<std::string(const std::string& keyfile)>;

// Reads a profile's bytes (a property list of at most 1 MiB) into what its install writes,
// asking check about every keyfile. user empty: a machine-wide profile; otherwise a profile of
// that user (a name validUserName accepts), whose connections only that user may use.
InstallPlan planInstall(std::span<const uint8_t> profile, const KeyfileCheck& check,
                        const std::string& user = {});

// Installs the profile at path (a property list), replacing an installed one of the same identifier
// (and the same user). Every connection is made and checked (by NetworkManager's client where the
// machine has one) before anything is written: when one is refused or a write fails, the installed
// profile stays as it was and nothing of the new one remains.
Outcome installProfile(const std::string& path, const std::string& user = {});
// Removes every connection and file tagged with the identifier (of that user's install, or of the
// machine-wide one when user is empty); an error when none is installed.
Outcome removeProfile(const std::string& identifier, const std::string& user = {});

}  // namespace ravaviza::profiles
