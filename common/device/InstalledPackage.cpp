#include "InstalledPackage.h"

#include <chrono>
#include <sstream>

#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"

namespace ravaviza::common {

std::optional<PackageStatus> PackageStatus::parse(const std::string& text) {
    std::istringstream in(text);
    std::string status;
    PackageStatus out;
    if (!std::getline(in, status) || !std::getline(in, out.version)) return std::nullopt;
    std::getline(in, out.configVersion);
    std::istringstream words(status);
    std::string flag;
    if (!(words >> out.want >> flag >> out.state)) return std::nullopt;
    return out;
}

std::optional<std::string> PackageStatus::installedVersion() const {
    if (state == "installed" || state == "triggers-awaited" || state == "triggers-pending") {
        if (!version.empty()) return version;
        return std::nullopt;
    }
    if (interrupted() && !configVersion.empty()) return configVersion;
    return std::nullopt;
}

std::optional<PackageStatus> packageStatus(const std::string& package, const std::string& dpkgQuery) {
    spawn::Options options;
    options.program = dpkgQuery;
    options.argv = {dpkgQuery, "--admindir=" + paths::under("/var/lib/dpkg"),   "-W",
                    "-f",      "${Status}\\n${Version}\\n${Config-Version}\\n", "--",
                    package};
    spawn::RunLimits limits;
    limits.deadline = std::chrono::seconds(30);
    limits.maxStreamBytes = 4096;
    spawn::RunResult r = spawn::run(options, limits);
    if (!r.waitStatus || spawn::exitStatusFromWait(*r.waitStatus) != 0) return std::nullopt;
    auto status = PackageStatus::parse(r.output);
    if (!status || !status->known()) return std::nullopt;
    return status;
}

}  // namespace ravaviza::common
