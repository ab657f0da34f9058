// What dpkg records of the product's package in the product's root: its state, and the version
// that is fully installed, which is what the machine runs and reports. While an install has not
// finished, the unpacked files (and their Info.plist) may already be the next version's.
#pragma once

#include <optional>
#include <string>

namespace ravaviza::common {

struct PackageStatus {
    std::string want;   // first word of dpkg's Status: install, hold, deinstall, purge, unknown
    std::string state;  // its last word: installed, half-configured, unpacked, half-installed, ...
    std::string version;
    std::string configVersion;  // the version last configured, kept while an install is unfinished

    // Parses dpkg-query's "${Status}\n${Version}\n${Config-Version}\n"; nothing when it does not fit.
    static std::optional<PackageStatus> parse(const std::string& text);

    bool known() const { return state != "not-installed" && state != "config-files"; }
    // An install or upgrade that dpkg began and did not finish.
    bool interrupted() const {
        return state == "half-installed" || state == "unpacked" || state == "half-configured";
    }
    // The version fully installed: the package's when it is installed (triggers pending or not),
    // the last configured one while an install is unfinished; nothing when there is none.
    std::optional<std::string> installedVersion() const;
};

// dpkg's record of `package` under the product's root; nothing when dpkg-query cannot be run or
// dpkg does not know the package.
std::optional<PackageStatus> packageStatus(const std::string& package,
                                           const std::string& dpkgQuery = "/usr/bin/dpkg-query");

}  // namespace ravaviza::common
