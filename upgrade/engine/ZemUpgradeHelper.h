// Perrow's upgrade engine: reads the daemon's upgrade order, fetches and parses the manifest,
// applies the version rule, fetches and checks the package, rewrites the server list from the
// package address, runs the installer and checks the installed version. It also keeps a fetched
// package with its record for a later install and installs such a kept package.
//
// Every flow and step runs on the calling thread and returns its outcome; the app runs them on
// its work queue and does its own ending when they return.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "AppModuleModel.h"
#include "UpgradeRequest.h"
#include "platform/archive/Value.h"
#include "upgrade/trust/PackageTrust.h"

namespace ravaviza {

// Where the engine works and what it runs; the defaults come from the product's path table.
struct UpgradeEnvironment {
    std::string rootDirectory;  // the upgrade folder D
    std::string installerPath;  // the `installer` stand-in
    std::string dpkgQueryPath = "/usr/bin/dpkg-query";
    // The product's package: the only one an upgrade installs, and the one whose version dpkg records.
    std::string packageName = packagetrust::kProductPackage;
    std::chrono::milliseconds verifyDeadline{std::chrono::minutes(2)};
    std::chrono::milliseconds installerDeadline{std::chrono::minutes(30)};
    // Held from an installer run to the end of its check and clean-up; empty: not taken.
    std::string installingLockFile;
    UpgradeRequestLimits requestLimits;
    // The signed-in console user's name; nothing or empty when nobody is signed in.
    std::function<std::optional<std::string>()> consoleUser;

    static UpgradeEnvironment defaults();
};

// How a flow ended.
enum class UpgradeOutcome {
    NoOrder,         // no data, not JSON, or type 3
    NoUser,          // a download-only order of type 5 or 6 with nobody at the console
    ManifestFailed,  // manifest not fetched or not parsed
    LocalIsNewer,    // version rule: the local app is newer and the manifest's line is too old
    FetchFailed,     // no item, unsafe name or version, download or checksum failed
    PackageKept,     // fetched and left in the upgrade folder (download-only, or not to be installed)
    Installed,       // installed and the installed version is the manifest's
    InstallFailed,   // the installer failed or the installed version is not the manifest's
    Refused,         // not the product's package signed with the organisation's key; deleted
};

class ZemUpgradeHelper {
  public:
    using StepBlock = std::function<void(bool, const std::string&)>;
    static constexpr const char* kDefaultLocalVersion = "5.0.1.100";

    static ZemUpgradeHelper& sharedInstance();
    explicit ZemUpgradeHelper(UpgradeEnvironment environment);

    // Flows.
    UpgradeOutcome startDownloadXMLAndUpgrade(const std::optional<std::string>& orderData);
    UpgradeOutcome startDownloadAndNotInstall(const std::optional<std::string>& orderData);
    // Installs the package kept by the download-only flow; log lines carry "[UpgradeForceFromTip]".
    bool installKeptPackage();

    // Steps.
    std::optional<nlohmann::json> startDownloadXML(const std::optional<std::string>& url);
    std::optional<nlohmann::json> startDownloadUpgradeXML(const std::optional<std::string>& url);
    std::optional<nlohmann::json> startParseXML(const std::string& data);
    std::optional<std::string> startDownloadPKG(const AppModuleModel& record);
    std::optional<std::string> startDownloadUpgradePKG(const AppModuleModel& record);
    // The manifest's "updates" → "item" when both are dictionaries.
    static std::optional<nlohmann::json> manifestItem(const nlohmann::json& manifest);
    // The single item of the manifest, with its update record added to *records (the stored
    // records first); nothing, outs untouched, when "updates" does not hold exactly one item.
    std::optional<nlohmann::json> parseUpgradeXMLToLocal(const nlohmann::json& manifest,
                                                         archive::Dictionary* records, bool* isUpgrade,
                                                         int32_t uptype);
    bool saveUpgradeInfoToLocal(const archive::Dictionary* records);
    void removeUpgradeInfoFromLocal();
    std::string localZemVersion();
    // Rewrites .ZemConfig from the list in the package address; keeps it when there is no valid list.
    void updateServersConfig(const std::optional<std::string>& downUrl);
    // Verifies the package (verifyPackage), then rewrites the server list and runs the installer.
    bool startRunUpgradeApp(const AppModuleModel& record, const std::string& path);
    // Whether the package is the product's own, signed with the organisation's key, and the
    // version the order names, one the version rule lets replace the local one. A refused
    // package is deleted and its one log line says why.
    bool verifyPackage(const std::string& path, const AppModuleModel& record);
    bool checkInstallResult(const std::optional<std::string>& version);
    // Runs the installer (verifyPackage first when `verify`) and the result check while holding
    // the installing lock. A failed install that dpkg left unfinished is finished and checked
    // again. On success the package is removed, and then, where the package's scripts left it to
    // us, the supervisor's service is restarted so the new supervisor runs.
    bool installAndCheck(const AppModuleModel& record, const std::string& path, bool verify);
    // Finishes an install of the product that dpkg began and did not finish (logged); true when
    // the package is then installed.
    bool finishInterruptedInstall();
    bool postNotification(const AppModuleModel& record);

    // The package's path in the upgrade folder; nothing when its name or version is unsafe.
    std::optional<std::string> packagePath(const AppModuleModel& record) const;
    std::string upgradeInfoFile() const;  // D/zemupdate.plist
    std::string upgradeDataFile() const;  // D/ZemUpgrade.data
    // The record of the package kept for a later install, as ZemUpgrade.data holds it.
    std::optional<AppModuleModel> keptRecord() const;
    // Removes the packages earlier orders left in the upgrade folder (one that failed its checksum,
    // one kept for an install a newer order replaced, one whose install failed), so that orders
    // of ever new names do not fill the disk.
    void removeOtherPackages(const std::string& fetching);
    const UpgradeEnvironment& environment() const { return env_; }

    // Progress callbacks of the window; unset ones are skipped.
    StepBlock DownloadXMLBlock, ParseXMLBlock, DownloadZemBlock, UpgradeResultBlock;

    // The daemon's upgrade order: type, manifest address, description and wait; nothing when the
    // data is not a JSON object.
    struct Order {
        int32_t type = 0;
        std::optional<std::string> url, des;
        int64_t wait = 0;
    };
    static std::optional<Order> parseOrder(const std::optional<std::string>& data);

  private:
    std::optional<std::string> fetchPackage(const AppModuleModel& record, bool window);
    std::optional<std::string> installedVersion();
    bool runInstaller(const AppModuleModel& record, const std::string& path);
    static void report(const StepBlock& block, bool ok, const std::string& message);

    UpgradeEnvironment env_;
};

}  // namespace ravaviza
