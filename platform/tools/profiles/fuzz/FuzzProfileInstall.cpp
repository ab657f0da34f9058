// Feeds arbitrary configuration profiles (up to the 1 MiB the tool reads) to the profiles tool's
// install planning, as root runs it on a copy of what a user wrote. Every keyfile it plans must
// hold only the sections and keys an 802.1X connection of ours has, each once, on lines no value
// can break; every file must lie in the profile's folder or the connections folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/core/LineText.h"
#include "platform/tools/profiles/ProfileStore.h"

namespace ravaviza {

namespace {

const std::map<std::string, std::set<std::string>>& allowedKeys() {
    static const std::map<std::string, std::set<std::string>> keys = {
        {"connection", {"id", "type"}},
        {"ethernet", {}},
        {"wifi", {"mode", "ssid"}},
        {"wifi-security", {"key-mgmt"}},
        {"802-1x",
         {"eap", "identity", "password", "phase2-auth", "ca-cert", "client-cert", "private-key",
          "private-key-password"}},
        {"ipv4", {"method"}},
        {"ipv6", {"method"}},
        {"user", {"com.velmora.profile"}},
    };
    return keys;
}

std::string checkKeyfile(const std::string& keyfile) {
    std::set<std::string> sections, keys;
    std::string section;
    for (const std::string& line : linetext::splitLines(keyfile)) {
        if (line.empty()) continue;
        if (!linetext::lineSafe(line)) __builtin_trap();
        if (line.front() == '[') {
            if (line.back() != ']') __builtin_trap();
            section = line.substr(1, line.size() - 2);
            if (!allowedKeys().count(section) || !sections.insert(section).second) __builtin_trap();
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty()) __builtin_trap();
        const std::string key = line.substr(0, eq);
        if (!allowedKeys().at(section).count(key) || !keys.insert(section + "/" + key).second)
            __builtin_trap();
    }
    if (!sections.count("connection") || !sections.count("802-1x") || !sections.count("user"))
        __builtin_trap();
    return {};
}

bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size() + 1, folder + "/") == 0 &&
           path.find("/..") == std::string::npos && path.find('/', folder.size() + 1) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool rooted = [] {
        char dir[] = "/tmp/fuzz-profiles-XXXXXX";
        if (!::mkdtemp(dir)) __builtin_trap();
        ::setenv("RAVAVIZA_ROOT", dir, 1);
        return true;
    }();
    (void)rooted;
    if (size > (1u << 20)) return 0;
    const profiles::InstallPlan plan =
        profiles::planInstall(std::span<const uint8_t>(data, size), checkKeyfile);
    if (!plan.error.empty()) {
        if (!plan.files.empty() || !plan.keyfiles.empty()) __builtin_trap();
        return 0;
    }
    if (!profiles::validIdentifier(plan.identifier) || plan.keyfiles.empty()) __builtin_trap();
    const std::string folder = profiles::profilesFolder() + "/" + plan.identifier;
    for (const profiles::PlannedFile& f : plan.files)
        if (!inside(f.path, folder)) __builtin_trap();
    for (const profiles::PlannedFile& f : plan.keyfiles) {
        if (!inside(f.path, profiles::connectionsFolder())) __builtin_trap();
        checkKeyfile(std::string(f.content.begin(), f.content.end()));
    }
    return 0;
}

}  // namespace ravaviza
