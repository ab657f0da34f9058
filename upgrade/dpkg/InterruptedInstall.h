// What the upgrade app does at its start for installs of the product that did not end well: an
// install dpkg began and did not finish is finished (dpkg --configure, or the kept package
// installed again when its files were not all unpacked), and packages left in the upgrade folder
// whose version is the one installed are removed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "DpkgRunner.h"

namespace ravaviza::dpkgrun {

struct RepairSettings {
    std::string root = "/";
    std::string package;
    std::string upgradeFolder;  // D, where downloaded packages are kept
    std::string installerPath;  // the `installer` stand-in, which checks a package before dpkg
    Host host;
    std::chrono::milliseconds deadline{std::chrono::minutes(30)};
    std::function<void(const std::string&)> log;
    // Whether a kept package may finish a half-installed install as the version dpkg names (the
    // check logs and removes a package it refuses). Unset: none may.
    std::function<bool(const std::string& path, const std::string& version)> trusted;
};

enum class RepairResult {
    NothingToDo,  // dpkg does not know the package or its install ended
    Busy,         // dpkg is at work: the install is not interrupted but running
    Finished,     // the install was finished; the package is installed
    NotFinished,  // tried, and dpkg still records it unfinished (logged)
};

RepairResult finishInterruptedInstall(const RepairSettings& settings);

// Removes, through the folder's descriptor, the regular files "<name>_<version>.pkg" of the
// upgrade folder whose version is the installed one. Returns how many it removed.
size_t removeInstalledPackages(const std::string& upgradeFolder, const std::string& installedVersion,
                               const std::function<void(const std::string&)>& log);

// The installer copies a package into a private folder of this name beside it ("<prefix>XXXXXX").
inline constexpr const char* kPrivateCopyPrefix = ".ravaviza-installer.";

// Removes, through the folders' descriptors, the private copies an installer that was ended (its
// deadline, a crash, a power cut) left in the upgrade folder: the folders named with
// kPrivateCopyPrefix and the regular files in them. For a time no installer runs (the installing
// lock held). Returns how many folders it removed.
size_t removePrivateCopies(const std::string& upgradeFolder,
                           const std::function<void(const std::string&)>& log);

}  // namespace ravaviza::dpkgrun
