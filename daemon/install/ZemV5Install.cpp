#include "ZemV5Install.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "WorkspaceOpen.h"
#include "common/account/AccountModel.h"
#include "common/device/ITDevice.h"
#include "common/logger/DaemonLog.h"
#include "common/logger/LogWriter.h"
#include "common/logger/RotatingLogger.h"
#include "contract/SupportFiles.h"
#include "daemon/watchdog/LaunchJobs.h"
#include "framework/process/FileManager.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Plist.h"
#include "platform/core/FileIO.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/UserFolder.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"

namespace ravaviza {

using calix::FileManager;
using common::AccountModel;
using common::ITDevice;
using common::LogCoreHelper;

namespace hollin {

namespace {

namespace fs = std::filesystem;

constexpr common::LogWriter log{common::daemonLog};

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string resource(const std::string& name) {
    return paths::uiAppResources() + "/" + name;
}

std::string agentFile() {
    return paths::localLibraryFolder() + "/LaunchAgents/" + supervise::kOldAgentLabel + ".plist";
}

bool signedIn(const std::string& name) {
    return !name.empty() && name != "unknown";
}

}  // namespace

std::string ZemV5Install::policyRunnerExecutable() {
    return resource("Marlet.app/Contents/MacOS/Marlet");
}

std::string ZemV5Install::joinDomainExecutable() {
    return resource("Ducene.app/Contents/MacOS/Ducene");
}

void ZemV5Install::runInstallWork(const Hooks& hooks) {
    killZemLoginAndNimbrel(hooks);
    killZemBizProcess();
    killJoinDomainProcess();
    ChangeIPConfigArchive();
    for (const char* label : {supervise::kProtectJobLabel, supervise::kRunJobLabel,
                              supervise::kRunnerJobLabel, supervise::kReportJobLabel}) {
        unloadZemServiceWithPath(supervise::jobFile(label));
    }
    unloadZemServiceWithPath(agentFile());
    installZemUpgradeAppWithResourcePath(resource("Perrow.app"), paths::appUpgradeFolder() + "/Perrow.app");
    for (const char* label : {supervise::kRunnerJobLabel, supervise::kReportJobLabel, supervise::kRunJobLabel,
                              supervise::kProtectJobLabel}) {
        const std::string file = std::string(label) + ".plist";
        copyDaemonFileWithResourcePath(resource(file), supervise::jobFile(label));
    }
    // The old agent has no successor.
    std::error_code ec;
    fs::remove(agentFile() + kAsideSuffix, ec);
    launchZem();
    launchDaemonWithPath(supervise::jobFile(supervise::kRunnerJobLabel));
    launchDaemonWithPath(supervise::jobFile(supervise::kReportJobLabel));
    launchDaemonWithPath(resource(std::string(supervise::kRunJobLabel) + ".plist"));
    launchDaemonWithPath(supervise::jobFile(supervise::kProtectJobLabel));
}

void ZemV5Install::launchZem() {
    if (!exists(paths::uiAppBundle())) {
        log("[ZemInstall] " + paths::uiAppBundle() + " is not existed.");
        return;
    }
    std::string note;
    auto opened = supervise::openUiApp(&note);
    if (!note.empty()) log("[ZemInstall] the user's service manager did not open Zem: " + note);
    if (opened) {
        log("[ZemInstall] Workspace open Zem Success");
    } else {
        log("[ZemInstall] Workspace open Zem fail");
        log("[ZemInstall] " + opened.error().failureReason);
    }
}

void ZemV5Install::killZemLoginAndNimbrel(const Hooks& hooks) {
    auto readName = [&] { return hooks.userName ? hooks.userName() : ITDevice::currentDevice().userName(); };
    std::string user = readName();
    if (!signedIn(user)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        user = readName();
    }
    if (!signedIn(user) || user == "root") return;
    auto home = paths::homeFolder(user);
    if (!home || !exists(contract::userSupportFolder(*home) + "/" + contract::kLoginArchive)) return;
    if (!AccountModel::currentModel()) AccountModel::deleteCurrentModel();
    if (hooks.existNimbrel) {
        hooks.existNimbrel();
    } else {
        log("[ZemInstall] no way to ask the VPN agent to stop");
    }
}

void ZemV5Install::killZemBizProcess() {
    proclist::signalProcessesOf(
        policyRunnerExecutable(), SIGKILL, std::nullopt, [](const proclist::RunningProcess& p) {
            return p.args.size() >= 2 && (p.args[1] == "-runTimer" || p.args[1] == "-runExt");
        });
}

void ZemV5Install::killJoinDomainProcess() {
    proclist::signalProcessesOf(joinDomainExecutable(), SIGKILL);
}

void ZemV5Install::ChangeIPConfigArchive() {
    const std::string path = paths::serverConfigFile();
    if (!exists(path)) return;
    auto root = archive::readPlistFile(path, 1u << 20);
    // A keyed archive is a dictionary naming its archiver: already migrated.
    if (!root || !root->isArray()) return;
    const archive::Array& list = *root->array();
    if (!list.empty() && list.front().isString()) {
        commonArchiveRootObject(archive::Array{archive::Value(list)}, path);
    } else {
        commonArchiveRootObject(*root, path);
    }
}

bool ZemV5Install::commonArchiveRootObject(const archive::Value& object, const std::string& path) {
    auto data = archive::archivedData(object);
    if (!data) {
        log("Servers config file archive failed with error: the object cannot be archived");
        return false;
    }
    // Replaced in one rename: the old file stays whole until the new one is complete.
    if (fileio::writeFileAtomically(path, std::span<const uint8_t>(data->data(), data->size()), 0644)) {
        log("Servers config file save successfully.");
        return true;
    }
    log("Servers config file write save failed with error: " + std::string(std::strerror(errno)));
    return false;
}

void ZemV5Install::unloadZemServiceWithPath(const std::string& plistPath) {
    if (!exists(plistPath)) {
        log("[ZemInstall] " + plistPath + " is not existed.");
        return;
    }
    supervise::JobCommandOutcome out = supervise::unloadJob(plistPath);
    log("[ZemInstall] " + plistPath + " unload result: " + supervise::shownText(out.result) +
        ", error: " + supervise::shownText(out.error) + ".");
    std::error_code ec;
    fs::rename(plistPath, plistPath + kAsideSuffix, ec);
    log("[ZemInstall] remove " + plistPath + " result: " + std::to_string(ec ? 0 : 1) +
        ", error: " + supervise::shownText(ec ? ec.message() : std::string()) + ".");
}

bool ZemV5Install::replaceWithCopy(const std::string& source, const std::string& target) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return false;
    fs::create_directories(fs::path(target).parent_path(), ec);
    const std::string temp = target + ".tmp-" + std::to_string(::getpid());
    const std::string old = target + ".old-" + std::to_string(::getpid());
    fs::remove_all(temp, ec);
    fs::remove_all(old, ec);
    fs::copy(source, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        fs::remove_all(temp, ec);
        return false;
    }
    // The old copy goes aside first: a folder cannot be renamed over a non-empty one.
    std::error_code asideError;
    const bool hadOld = fs::exists(fs::symlink_status(target, asideError));
    if (hadOld) fs::rename(target, old, asideError);
    fs::rename(temp, target, ec);
    if (ec) {
        if (hadOld && !asideError) fs::rename(old, target, asideError);
        fs::remove_all(temp, ec);
        return false;
    }
    fs::remove_all(old, ec);
    return true;
}

void ZemV5Install::installZemUpgradeAppWithResourcePath(const std::string& source,
                                                        const std::string& destination) {
    FileManager::sharedInstance().createAppUpgradeRootDirectory();
    const bool existed = exists(destination);
    if (!existed) log("[ZemInstall] " + destination + " is not existed.");
    if (!exists(source)) {
        if (!existed) return;
        std::error_code ec;
        bool removed = fs::remove_all(destination, ec) > 0 && !ec;
        log("[ZemInstall] Remove " + destination + " result: " + std::to_string(removed ? 1 : 0) +
            ", error: " + supervise::shownText(ec ? ec.message() : std::string()) + ".");
        return;
    }
    // The new copy is swapped in whole: a copy that fails (a full disk) keeps the old one.
    const bool replaced = replaceWithCopy(source, destination);
    const std::string error = replaced ? std::string() : "the copy failed; the old one is kept";
    if (existed) {
        log("[ZemInstall] Remove " + destination + " result: " + std::to_string(replaced ? 1 : 0) +
            ", error: " + supervise::shownText(error) + ".");
    }
    log("[ZemInstall] Copy ZemUpgrade.app result: (null), error: " + supervise::shownText(error) + ".");
}

void ZemV5Install::copyDaemonFileWithResourcePath(const std::string& source, const std::string& destination) {
    const std::string aside = destination + kAsideSuffix;
    std::error_code ec;
    if (!exists(source)) {
        log("[ZemInstall] " + source + " is not existed.");
        fs::remove(aside, ec);
        return;
    }
    fs::create_directories(fs::path(destination).parent_path(), ec);
    std::string error;
    const auto bytes = fileio::readFile(source, 1u << 20);
    if (!bytes) {
        error = std::string("cannot read it: ") + std::strerror(errno);
    } else if (!fileio::writeFileAtomically(destination, std::span<const uint8_t>(*bytes), 0644)) {
        error = std::strerror(errno);
    }
    if (error.empty()) {
        fs::remove(aside, ec);
    } else if (!exists(destination)) {
        fs::rename(aside, destination, ec);  // the old file is better than none
    }
    log("[ZemInstall] Copy " + source + " result: (null), error: " + supervise::shownText(error) + ".");
}

void ZemV5Install::launchDaemonWithPath(const std::string& plistPath) {
    if (!exists(plistPath)) {
        log("[ZemInstall] " + plistPath + " is not existed.");
        return;
    }
    supervise::JobCommandOutcome out = supervise::loadJob(plistPath, true);
    log("[ZemInstall] Launchclt load " + plistPath + " result: " + supervise::shownText(out.result) +
        ", error: " + supervise::shownText(out.error) + ".");
}

bool ZemV5Install::fixedZemLogBug(const Hooks& hooks) {
    const std::string user = hooks.userName ? hooks.userName() : ITDevice::currentDevice().userName();
    if (user.empty() || user == "unknown" || !fileio::UserFolder::plainName(user)) return false;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    const auto home = paths::homeFolder(user);
    if (!home) return false;
    auto logs = fileio::UserFolder::open(*home, {"Library", "Logs"}, {pw.pw_uid, pw.pw_gid}, false);
    if (!logs) return false;
    using Outcome = fileio::UserFolder::Handover::Outcome;
    const fileio::UserFolder::Handover handover = logs->giveFolderToOwner("RavAviza");
    if (handover.outcome == Outcome::Nothing) return false;
    const bool changed = handover.outcome == Outcome::Given;
    log("[fixedZemLogBug] log folder owner " + std::to_string(handover.previousOwner) + " given to " + user +
        (changed ? "" : std::string(" failed: ") + std::strerror(handover.error)));
    return changed;
}

}  // namespace hollin

}  // namespace ravaviza
