// Folders and file names that more than one process reads or writes: the console user's support
// folder with the archives the login session and the daemon hand each other, and the files of the
// machine support folder that the daemon writes for the UI app and the domain-join tool.
#pragma once

#include <string>
#include <vector>

namespace ravaviza::contract {

// "<home>/Library/Application Support/RavAvizaL": its name, the folders above it below the home
// folder, and the whole path.
inline constexpr const char* kUserSupportFolderName = "RavAvizaL";
inline const std::vector<std::string>& userSupportParentComponents() {
    static const auto* const components = new std::vector<std::string>{"Library", "Application Support"};
    return *components;
}
inline const std::vector<std::string>& userSupportFolderComponents() {
    // Never destroyed: queue threads may still open the folder while the process ends.
    static const auto* const components =
        new std::vector<std::string>{"Library", "Application Support", kUserSupportFolderName};
    return *components;
}
inline std::string userSupportFolder(const std::string& home) {
    return home + "/Library/Application Support/" + kUserSupportFolderName;
}

// The client identity in the UI app's resources and the passphrase it is kept under.
inline constexpr const char* kClientIdentityFile = "client.p12";
inline constexpr const char* kClientIdentityPassphrase = "804517";

// In the user's support folder.
inline constexpr const char* kLoginArchive = "login.archive";
inline constexpr const char* kUserPolicyArchive = "userpolicy.archive";
inline constexpr const char* kGeneralConfigArchive = "GeneralConfig.archive";
inline constexpr const char* kQznPolicyArchive = "QZNPolicy.archive";
inline constexpr const char* kTovikCacheArchive = "tovikCache.archive";
inline constexpr const char* kTovikStatusArchive = "tovikStatus.archive";
inline constexpr const char* kDomainOrIpArchive = "domianorip.archive";
inline constexpr const char* kNetTypeArchive = "netType.archive";
inline constexpr const char* kSoleIdArchive = "soleid.archive";
inline constexpr const char* kAdmissionProfile = "VOXMDNetwork.mobileconfig";
inline constexpr const char* kEthernetProfile = "ConnectEthernet.mobileconfig";
inline constexpr const char* kWiFiProfile = "ConnectWiFi.mobileconfig";

// In the machine support folder, written by the daemon.
inline constexpr const char* kUserLoginArchive = "userlogin.archive";
inline constexpr const char* kHideTrayArchive = "hidezemswitch.archive";
inline constexpr const char* kAppManagerListArchive = "appmgrlist.archive";
inline constexpr const char* kCloudListArchive = "qzncloudlist.archive";
inline constexpr const char* kJoinDomainSwitchArchive = "joindomainSwitchStatus.archive";
inline constexpr const char* kJoinDomainInfoArchive = "joindomainInfo.archive";
inline constexpr const char* kCloudSwitchArchive = "switchqzn.archive";
// Written by the domain-join helper when the machine's domain changed; the UI app watches it.
inline constexpr const char* kJoinDomainUpdateFile = "joinDomainUpdate.txt";

}  // namespace ravaviza::contract
