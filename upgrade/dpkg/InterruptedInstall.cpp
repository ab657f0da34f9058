#include "InterruptedInstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/device/InstalledPackage.h"
#include "platform/core/FileIO.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::dpkgrun {

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The version in a kept package's name "<name>_<version>.pkg"; empty when the name has none.
std::string versionInName(const std::string& name) {
    if (!endsWith(name, ".pkg")) return {};
    const std::string stem = name.substr(0, name.size() - 4);
    const size_t cut = stem.rfind('_');
    return cut == std::string::npos || cut == 0 ? std::string() : stem.substr(cut + 1);
}

// A regular file "<name>_<version>.pkg" in the upgrade folder, for a reinstall.
std::string keptPackage(const std::string& folder, const std::string& version) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        struct stat st {};
        if (versionInName(name) == version &&
            ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            found = folder + "/" + name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

RepairResult finishInterruptedInstall(const RepairSettings& s) {
    auto log = [&](const std::string& line) {
        if (s.log) s.log(line);
    };
    auto status = common::packageStatus(s.package);
    if (!status || !status->interrupted()) return RepairResult::NothingToDo;
    if (busy(s.root)) return RepairResult::Busy;
    log("interrupted install of " + s.package + " " + status->version + " found (" + status->state +
        "): finishing it");
    Outcome r;
    if (status->state == "half-installed") {
        // Its files are partly the old version's and partly the new one's: only the whole
        // package puts them right, through the installer's check.
        const std::string kept = keptPackage(s.upgradeFolder, status->version);
        if (kept.empty()) {
            log("interrupted install of " + s.package + " not finished: no package " + status->version +
                " kept in " + s.upgradeFolder);
            return RepairResult::NotFinished;
        }
        // The name only says which version the file claims to be: the package itself must be
        // that version, signed, and one the version rule allows.
        if (!s.trusted || !s.trusted(kept, status->version)) {
            log("interrupted install of " + s.package + " not finished: the package kept as " +
                status->version + " was refused");
            return RepairResult::NotFinished;
        }
        r = runKept({s.installerPath, "-pkg", kept, "-target", "/"}, {kDeferRestart}, s.deadline);
    } else {
        // Unpacked in full: its scripts were interrupted, and configuring runs them again.
        r = runKept(wrapped(s.host, unitName("configure"),
                            dpkgCommand(s.root, {"--configure", "--", s.package}), {kDeferRestart}),
                    {kDeferRestart}, s.deadline);
    }
    auto after = common::packageStatus(s.package);
    if (after && after->state == "installed") {
        log("interrupted install of " + s.package + " finished: " + after->version + " installed");
        return RepairResult::Finished;
    }
    log("interrupted install of " + s.package + " not finished (" + (after ? after->state : "unknown") +
        "), status " + std::to_string(r.status) + ": " + r.output);
    return RepairResult::NotFinished;
}

size_t removeInstalledPackages(const std::string& upgradeFolder, const std::string& installedVersion,
                               const std::function<void(const std::string&)>& log) {
    if (installedVersion.empty()) return 0;
    fileio::UniqueFd folder(::open(upgradeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return 0;
    size_t removed = 0;
    for (const std::string& name : fileio::namesIn(folder.get())) {
        if (versionInName(name) != installedVersion) continue;
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(folder.get(), name.c_str(), 0) == 0) {
            ++removed;
            if (log) log("left-over package removed: " + name + " (" + installedVersion + " is installed)");
        }
    }
    return removed;
}

size_t removePrivateCopies(const std::string& upgradeFolder,
                           const std::function<void(const std::string&)>& log) {
    fileio::UniqueFd folder(::open(upgradeFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return 0;
    size_t removed = 0;
    for (const std::string& name : fileio::namesIn(folder.get())) {
        if (!name.starts_with(kPrivateCopyPrefix)) continue;
        fileio::UniqueFd copy(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!copy) continue;
        for (const std::string& inside : fileio::namesIn(copy.get())) {
            struct stat st {};
            if (::fstatat(copy.get(), inside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(copy.get(), inside.c_str(), 0);
        }
        if (::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) == 0) {
            ++removed;
            if (log) log("left-over private copy of an ended installer removed: " + name);
        }
    }
    return removed;
}

}  // namespace ravaviza::dpkgrun
