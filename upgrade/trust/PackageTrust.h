// Whether a Debian package may be installed as an upgrade of the product: it must carry an origin
// signature that debsig-verify accepts under the product's own policy (the organisation's key,
// which the product's package installs under the product root) and be the product's own package.
// The one check that the upgrade engine and the `installer` stand-in apply before dpkg sees a file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ravaviza::packagetrust {

// The product's Debian package, the only one an upgrade installs.
inline constexpr const char* kProductPackage = RAVAVIZA_PACKAGE_NAME;

struct Settings {
    std::string root;  // the product's filesystem root; empty: the path table's
    std::string packageName = kProductPackage;
    std::string debsigVerify = "/usr/bin/debsig-verify";
    std::string dpkgDeb = "/usr/bin/dpkg-deb";
    std::chrono::milliseconds deadline{std::chrono::minutes(2)};  // for each tool
    // The control field Version the package must carry, when the caller installs it as a given
    // version; empty: any.
    std::string version;
};

struct Verdict {
    bool trusted = false;
    std::string reason;  // why not, in one line; empty when trusted
};

// The product's policy files under the root, <root>/etc/debsig/policies/<KEYID>/<package>.pol; none
// when the build had no organisation key.
std::vector<std::string> productPolicies(const Settings& settings = {});

// Checks the package file: the organisation's signature first (so nothing unsigned is parsed
// further as root), then its control fields Package and, where the settings name one, Version.
Verdict verify(const std::string& package, const Settings& settings = {});

}  // namespace ravaviza::packagetrust
