#include "ZemUpgradeHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "UpgradeRules.h"
#include "common/device/InstalledPackage.h"
#include "common/logger/LogSink.h"
#include "common/logger/LogWriter.h"
#include "framework/process/FileManager.h"
#include "framework/xml/XMLParser.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Plist.h"
#include "platform/core/FileIO.h"
#include "platform/core/JsonNesting.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "platform/sysinfo/ConsoleUser.h"
#include "upgrade/dpkg/InterruptedInstall.h"

namespace ravaviza {

using calix::FileManager;
using calix::XMLParseError;
using calix::XMLParser;
using common::processLog;

namespace fs = std::filesystem;

namespace {

constexpr common::LogWriter logLine{common::processLog};

std::string show(const std::optional<std::string>& s) {
    return s ? *s : "(null)";
}

std::string describe(const core::ErrorValue& e) {
    return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" + e.failureReason + "\"";
}

// MD5 of a regular file as lower-case hex, read through one descriptor without following a
// symlink; nothing when it cannot be read.
std::optional<std::string> fileMD5(const std::string& path) {
    fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ctx &&
              EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    char buffer[1 << 16];
    while (ok) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n));
    }
    fd.reset();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || !EVP_DigestFinal_ex(ctx.get(), digest, &len)) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool md5Matches(const std::string& path, const std::optional<std::string>& expected) {
    if (!expected || expected->empty()) return false;
    auto actual = fileMD5(path);
    if (!actual || actual->size() != expected->size()) return false;
    for (size_t i = 0; i < actual->size(); ++i)
        if ((*actual)[i] != std::tolower(static_cast<unsigned char>((*expected)[i]))) return false;
    return true;
}

std::optional<uint64_t> sizeAttribute(const nlohmann::json& item) {
    auto it = item.find("size");
    if (it == item.end() || !it->is_string()) return std::nullopt;
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

UpgradeEnvironment UpgradeEnvironment::defaults() {
    UpgradeEnvironment env;
    env.rootDirectory = FileManager::sharedInstance().createAppUpgradeRootDirectory();
    env.installerPath = paths::toolFolder() + "/installer";
    env.installingLockFile = dpkgrun::installingLockFile();
    env.consoleUser = [] { return sysinfo::consoleUser(); };
    return env;
}

ZemUpgradeHelper& ZemUpgradeHelper::sharedInstance() {
    static ZemUpgradeHelper helper(UpgradeEnvironment::defaults());
    return helper;
}

ZemUpgradeHelper::ZemUpgradeHelper(UpgradeEnvironment environment) : env_(std::move(environment)) {}

void ZemUpgradeHelper::report(const StepBlock& block, bool ok, const std::string& message) {
    if (block) block(ok, message);
}

std::string ZemUpgradeHelper::upgradeInfoFile() const {
    return env_.rootDirectory + "/zemupdate.plist";
}
std::string ZemUpgradeHelper::upgradeDataFile() const {
    return env_.rootDirectory + "/ZemUpgrade.data";
}

std::optional<std::string> ZemUpgradeHelper::packagePath(const AppModuleModel& record) const {
    if (!record.appName || !record.version || !upgraderules::isSafeComponent(*record.appName) ||
        !upgraderules::isSafeComponent(*record.version))
        return std::nullopt;
    return env_.rootDirectory + "/" + *record.appName + "_" + *record.version + ".pkg";
}

std::optional<ZemUpgradeHelper::Order> ZemUpgradeHelper::parseOrder(const std::optional<std::string>& data) {
    if (!data || data->empty()) return std::nullopt;
    nlohmann::json json = jsontext::parse<nlohmann::json>(*data);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto int32 = [&](const char* key) -> int64_t {
        auto it = json.find(key);
        if (it == json.end() || !it->is_number()) return 0;
        // Read as a 32-bit integer; values outside its range (or not finite) read as 0.
        double value = it->is_number_float()      ? it->get<double>()
                       : it->is_number_unsigned() ? static_cast<double>(it->get<uint64_t>())
                                                  : static_cast<double>(it->get<int64_t>());
        if (!(value >= INT32_MIN && value <= INT32_MAX)) return 0;
        return static_cast<int32_t>(value);
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Order order;
    order.type = static_cast<int32_t>(int32("type"));
    order.wait = int32("wait");
    order.url = text("url");
    order.des = text("des");
    return order;
}

std::optional<nlohmann::json> ZemUpgradeHelper::startParseXML(const std::string& data) {
    XMLParser::Result result = XMLParser::parse(data);
    if (auto* error = std::get_if<XMLParseError>(&result)) {
        logLine("xml parse data error. Error = " + error->reason);
        return std::nullopt;
    }
    auto& json = std::get<nlohmann::json>(result);
    if (!json.is_object()) {
        logLine("xml parse is failed. because data is not dictionary.  " + json.dump());
        return std::nullopt;
    }
    return json;
}

std::optional<nlohmann::json> ZemUpgradeHelper::startDownloadXML(const std::optional<std::string>& url) {
    std::optional<std::string> body;
    UpgradeRequest(env_.requestLimits).downloadUpgradeXML(url, [&](auto data, auto error) {
        if (!data)
            logLine("download xml failed. becuase error: " + (error ? describe(*error) : "(null)") + " !");
        body = std::move(data);
    });
    if (!body) return std::nullopt;
    logLine("start parse xml ....");
    return startParseXML(*body);
}

std::optional<nlohmann::json> ZemUpgradeHelper::startDownloadUpgradeXML(
    const std::optional<std::string>& url) {
    report(DownloadXMLBlock, true, "开始下载配置文件...");
    std::optional<std::string> body;
    UpgradeRequest(env_.requestLimits).downloadUpgradeXML(url, [&](auto data, auto error) {
        if (!data)
            logLine("download xml failed. becuase error: " + (error ? describe(*error) : "(null)") + " !");
        body = std::move(data);
    });
    if (!body) {
        report(DownloadXMLBlock, false, "下载配置文件失败");
        return std::nullopt;
    }
    report(ParseXMLBlock, true, "开始解析配置文件...");
    logLine("start parse xml ....");
    auto manifest = startParseXML(*body);
    if (manifest)
        report(ParseXMLBlock, true, "开始下载升级包...");
    else
        report(ParseXMLBlock, false, "解析配置文件失败");
    return manifest;
}

std::optional<std::string> ZemUpgradeHelper::fetchPackage(const AppModuleModel& record, bool window) {
    const std::string prefix = window ? "" : "[startDownloadPKG]";
    if (window) report(DownloadZemBlock, true, "正在下载安装包...");
    auto path = packagePath(record);
    if (!path) {
        logLine(prefix + "unsafe package name or version: " + show(record.appName) + " " +
                show(record.version));
        if (window) report(DownloadZemBlock, false, "下载安装包失败");
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*path, ec))) {
        if (window) report(DownloadZemBlock, true, "开始安装...");
        if (md5Matches(*path, record.md5)) return path;
        if (!window) logLine("[startDownloadPKG]pkg's md5 is not equal app's md5, so remove");
        fs::remove(*path, ec);
    }

    removeOtherPackages(*path);

    std::optional<std::string> downloaded;
    std::optional<core::ErrorValue> failure;
    UpgradeRequest(env_.requestLimits)
        .downloadUpgradeApp(record.downUrl, env_.rootDirectory, record.maxBytes, [&](auto file, auto error) {
            downloaded = std::move(file);
            failure = std::move(error);
        });
    if (!downloaded) {
        std::string reason = failure ? describe(*failure) : "(null)";
        if (window) {
            logLine("download zem pkg failed by silent ...error: " + reason);
            report(DownloadZemBlock, false, "下载安装包失败");
        } else {
            logLine("[startDownloadPKG]download zem pkg failed by silent ...error: " + reason + " " + *path);
        }
        return std::nullopt;
    }
    if (::rename(downloaded->c_str(), path->c_str()) != 0) {
        std::string reason = std::strerror(errno);
        fs::remove(*downloaded, ec);
        logLine(prefix + "download zem pkg finished ,but move failed: " + reason);
        if (window) report(DownloadZemBlock, false, "下载安装包失败");
        return std::nullopt;
    }
    // A package that fails its checksum stays at its path: nothing installs it, as every install
    // checks the checksum first, and the next fetch deletes it.
    if (!md5Matches(*path, record.md5)) {
        if (window) {
            report(DownloadZemBlock, false, "安装包异常");
            logLine("[startDownloadAndNotInstall]pkg's md5 is not equal app's md5");
        } else {
            logLine("[startDownloadPKG]pkg's md5 is not equal app's md5");
        }
        return std::nullopt;
    }
    if (window)
        report(DownloadZemBlock, true, "开始安装...");
    else
        logLine("[startDownloadPKG] download pkg success...");
    return path;
}

std::optional<std::string> ZemUpgradeHelper::startDownloadPKG(const AppModuleModel& record) {
    return fetchPackage(record, false);
}

std::optional<std::string> ZemUpgradeHelper::startDownloadUpgradePKG(const AppModuleModel& record) {
    return fetchPackage(record, true);
}

std::optional<nlohmann::json> ZemUpgradeHelper::manifestItem(const nlohmann::json& manifest) {
    auto updates = manifest.find("updates");
    if (updates == manifest.end() || !updates->is_object()) return std::nullopt;
    auto item = updates->find("item");
    if (item == updates->end() || !item->is_object()) return std::nullopt;
    return *item;
}

std::optional<nlohmann::json> ZemUpgradeHelper::parseUpgradeXMLToLocal(const nlohmann::json& manifest,
                                                                       archive::Dictionary* records,
                                                                       bool* isUpgrade, int32_t uptype) {
    archive::Dictionary local;
    if (auto stored = archive::readPlistFile(upgradeInfoFile(), 1u << 20))
        if (auto* dict = stored->dictionary()) local = *dict;
    logLine("[ZemUpgrade] Local update recordings: " + archive::logDescription(archive::Value(local)));
    logLine("[ZemUpgrade] server update infos: " + manifest.dump());

    std::optional<nlohmann::json> item = manifestItem(manifest);
    if (!item) return std::nullopt;

    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = item->find(key);
        if (it == item->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::string version = text("version").value_or("");
    std::optional<std::string> name = text("name");
    std::string storedName, key;
    if (name) {
        storedName = AppModuleModel::initWithData(*item).appName.value_or("");
        key = "[" + storedName + "_" + version + "_" + std::to_string(uptype) + "]";
    } else {
        storedName = "zemv5_setup";
        key = "[zemv5_setup_" + version + "_" + std::to_string(uptype) + "]";
    }
    local[key] = archive::Dictionary{{"name", storedName}, {"version", version}};
    if (isUpgrade) *isUpgrade = false;
    if (records) *records = local;
    return *item;
}

bool ZemUpgradeHelper::saveUpgradeInfoToLocal(const archive::Dictionary* records) {
    if (!records) return false;
    return archive::writePlistFile(archive::Value(*records), upgradeInfoFile(), archive::PlistFormat::Xml);
}

void ZemUpgradeHelper::removeUpgradeInfoFromLocal() {
    std::error_code ec;
    fs::remove(upgradeInfoFile(), ec);
}

std::optional<std::string> ZemUpgradeHelper::installedVersion() {
    // The version dpkg has fully installed, not the one of files an unfinished install unpacked.
    auto status = common::packageStatus(env_.packageName, env_.dpkgQueryPath);
    return status ? status->installedVersion() : std::nullopt;
}

std::string ZemUpgradeHelper::localZemVersion() {
    std::error_code ec;
    if (!fs::exists(paths::uiAppBundle(), ec)) return kDefaultLocalVersion;
    auto info = archive::readPlistFile(paths::uiAppBundle() + "/Contents/Info.plist", 1u << 20);
    const archive::Value* bundleVersion = info ? info->find("CFBundleVersion") : nullptr;
    if (bundleVersion && bundleVersion->string() && !bundleVersion->string()->empty())
        return *bundleVersion->string();
    // A bundle without its Info.plist: what dpkg records of the package, then a version file.
    if (auto version = installedVersion()) return *version;
    if (auto text = fileio::readFile(paths::uiAppBundle() + "/Contents/version", 256)) {
        std::string version(text->begin(), text->end());
        while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back())))
            version.pop_back();
        if (!version.empty()) return version;
    }
    return kDefaultLocalVersion;
}

void ZemUpgradeHelper::updateServersConfig(const std::optional<std::string>& downUrl) {
    if (!downUrl) return;
    logLine("start update server ip and port");
    upgraderules::ServerList list = upgraderules::serverListFromUrl(*downUrl);
    if (list.status == upgraderules::ServerListStatus::None) return;
    if (list.status == upgraderules::ServerListStatus::Invalid) {
        logLine("Servers config file kept: the server list in the package address does not parse");
        return;
    }
    archive::Array servers;
    for (const auto& entry : list.entries) servers.push_back(archive::Array{entry.host, entry.port});
    // Written beside the old file and renamed over it, so a failed write keeps the old servers.
    std::error_code ec;
    fs::create_directories(paths::machineSupportFolder(), ec);
    if (auto data = archive::archivedData(archive::Value(servers)); !data) {
        logLine("Servers config file archive failed with error: " +
                describe(core::ErrorValue{"", -1, "the server list cannot be archived"}));
    } else {
        errno = 0;
        if (fileio::writeFileAtomically(paths::serverConfigFile(), *data)) {
            logLine("Servers config file save successfully.");
        } else {
            const int failure = errno ? errno : EIO;
            logLine("Servers config file save failed with error: " +
                    describe(core::errnoError(failure, std::strerror(failure))));
        }
    }
    logLine("All server ip and port: " + archive::logDescription(archive::Value(servers)));
}

bool ZemUpgradeHelper::verifyPackage(const std::string& path, const AppModuleModel& record) {
    packagetrust::Settings settings;
    settings.packageName = env_.packageName;
    settings.deadline = env_.verifyDeadline;
    // The package installed is the version the order names, and every flow (an order, a kept
    // package, the window's) holds it to the version rule: a signed package of an old release is
    // never installed in a newer one's name, nor below the oldest version a rollback may take.
    settings.version = record.version.value_or("");
    packagetrust::Verdict verdict;
    if (settings.version.empty()) {
        verdict = {false, "the order names no version"};
    } else if (upgraderules::versionRule(settings.version, localZemVersion()) ==
               upgraderules::VersionDecision::LocalIsNewer) {
        verdict = {false, "version " + settings.version +
                              " is older than the local one and than any a rollback may take"};
    } else {
        verdict = packagetrust::verify(path, settings);
    }
    if (verdict.trusted) return true;
    std::error_code ec;
    fs::remove(path, ec);
    logLine("upgrade package refused and deleted: " + verdict.reason + ": " + path);
    return false;
}

bool ZemUpgradeHelper::startRunUpgradeApp(const AppModuleModel& record, const std::string& path) {
    // Before anything changes: a refused package leaves the server list and the installed tree.
    return verifyPackage(path, record) && runInstaller(record, path);
}

bool ZemUpgradeHelper::runInstaller(const AppModuleModel& record, const std::string& path) {
    updateServersConfig(record.downUrl);
    logLine("start upgrade ...");
    spawn::Options options;
    options.program = env_.installerPath;
    options.argv = {env_.installerPath, "-pkg", path, "-target", "/"};
    spawn::RunLimits limits;
    limits.deadline = env_.installerDeadline;
    limits.maxStreamBytes = 64 * 1024;
    spawn::RunResult r = spawn::run(options, limits);
    int status = r.waitStatus ? spawn::exitStatusFromWait(*r.waitStatus) : -1;
    if (!r.started() || r.timedOut || status != 0) {
        logLine("installer app failed. res: " + r.output + " error: " + r.error +
                " status: " + std::to_string(status));
        return false;
    }
    logLine("installer app success. res: " + r.output);
    return true;
}

bool ZemUpgradeHelper::checkInstallResult(const std::optional<std::string>& version) {
    logLine("start check intall result ......");
    auto installed = installedVersion();
    logLine(" v5 check version " + show(version) + "   " + show(installed));
    return version && installed && *installed == *version;
}

bool ZemUpgradeHelper::finishInterruptedInstall() {
    dpkgrun::RepairSettings settings;
    settings.root = paths::root().empty() ? "/" : paths::root();
    settings.package = env_.packageName;
    settings.upgradeFolder = env_.rootDirectory;
    settings.installerPath = env_.installerPath;
    settings.host = dpkgrun::detectHost();
    settings.deadline = env_.installerDeadline;
    settings.log = [](const std::string& line) { logLine(line); };
    settings.trusted = [this](const std::string& path, const std::string& version) {
        AppModuleModel record;
        record.version = version;
        return verifyPackage(path, record);
    };
    return dpkgrun::finishInterruptedInstall(settings) == dpkgrun::RepairResult::Finished;
}

bool ZemUpgradeHelper::installAndCheck(const AppModuleModel& record, const std::string& path, bool verify) {
    fileio::UniqueFd installing;
    if (!env_.installingLockFile.empty())
        installing = dpkgrun::holdLock(env_.installingLockFile, env_.installerDeadline);
    bool ok = (verify ? startRunUpgradeApp(record, path) : runInstaller(record, path)) &&
              checkInstallResult(record.version);
    if (!ok && finishInterruptedInstall()) ok = checkInstallResult(record.version);
    if (!ok) return false;
    std::error_code ec;
    fs::remove(path, ec);
    if (dpkgrun::restartSupervisor(dpkgrun::detectHost()))
        logLine("supervisor restarted after the install: " + std::string(dpkgrun::kSupervisorUnit));
    return true;
}

bool ZemUpgradeHelper::postNotification(const AppModuleModel& record) {
    logLine("start post notificaton to zem ...info: " + show(record.appName) + " " +
            std::to_string(record.upgradeType));
    return true;
}

UpgradeOutcome ZemUpgradeHelper::startDownloadXMLAndUpgrade(const std::optional<std::string>& orderData) {
    auto order = parseOrder(orderData);
    if (!order || order->type == 3) return UpgradeOutcome::NoOrder;
    logLine("[startDownloadXMLAndUpgrade] start download xml ... ");
    auto manifest = startDownloadXML(order->url);
    if (!manifest) {
        logLine("[startDownloadXMLAndUpgrade] download xml or parse xml failed. ");
        return UpgradeOutcome::ManifestFailed;
    }

    // The version rule comes first and may end the flow before the update records are read.
    bool rollback = false;
    if (std::optional<nlohmann::json> single = manifestItem(*manifest)) {
        const std::string serverVersion = AppModuleModel::initWithData(*single).version.value_or("");
        const std::string localVersion = localZemVersion();
        switch (upgraderules::versionRule(serverVersion, localVersion)) {
            case upgraderules::VersionDecision::Install:
                break;
            case upgraderules::VersionDecision::LocalIsNewer:
                logLine("[startDownloadXMLAndUpgrade] local Zem is newer: " + serverVersion + "   " +
                        localVersion);
                logLine("[startDownloadXMLAndUpgrade] local upgrade recorde is lower 5.1.69 ... ");
                return UpgradeOutcome::LocalIsNewer;
            case upgraderules::VersionDecision::Rollback:
                logLine("[startDownloadXMLAndUpgrade] local Zem is newer: " + serverVersion + "   " +
                        localVersion);
                rollback = true;
                break;
        }
    }

    archive::Dictionary records;
    bool isUpgrade = false;
    auto item = parseUpgradeXMLToLocal(*manifest, &records, &isUpgrade, order->type);
    if (!item) {
        logLine("[startDownloadXMLAndUpgrade] manifest holds no single item");
        return UpgradeOutcome::FetchFailed;
    }
    AppModuleModel record = AppModuleModel::initWithData(*item);

    record.des = order->des;
    record.waitTime = order->wait;
    record.upgradeType = order->type;
    record.maxBytes = sizeAttribute(*item);
    logLine("[startDownloadXMLAndUpgrade] start download pkg ... ");
    auto package = startDownloadPKG(record);
    if (!package) return UpgradeOutcome::FetchFailed;

    if (order->type == 1 && record.argvs == "/S" && rollback) return UpgradeOutcome::PackageKept;
    if (order->type != 1 && order->type != 2) {
        logLine("[startDownloadXMLAndUpgrade]  upgrade type : " + std::to_string(order->type) + " ");
        return UpgradeOutcome::PackageKept;
    }
    // Verified before the rollback's removal and the server-list rewrite; refused, it is reported
    // as a failed install.
    if (!verifyPackage(*package, record)) {
        removeUpgradeInfoFromLocal();
        logLine("[startDownloadXMLAndUpgrade]  install Zem failed ");
        return UpgradeOutcome::Refused;
    }
    if (order->type == 2 && rollback) {
        std::error_code ec;
        fs::remove_all(paths::applicationsFolder() + "/RavAviza", ec);
        logLine("[startDownloadXMLAndUpgrade] Remove RavAviza before Rollback result:" +
                std::to_string(ec ? 0 : 1) + ", error:" + (ec ? ec.message() : "(null)"));
    }
    logLine("[startDownloadXMLAndUpgrade] start install Zem ...");
    if (installAndCheck(record, *package, false)) return UpgradeOutcome::Installed;
    removeUpgradeInfoFromLocal();
    logLine("[startDownloadXMLAndUpgrade]  install Zem failed ");
    return UpgradeOutcome::InstallFailed;
}

UpgradeOutcome ZemUpgradeHelper::startDownloadAndNotInstall(const std::optional<std::string>& orderData) {
    if (!orderData || orderData->empty()) {
        logLine("[startDownloadAndNotInstall] upgrade data is null. ");
        return UpgradeOutcome::NoOrder;
    }
    auto order = parseOrder(orderData);
    if (!order) {
        logLine("[startDownloadAndNotInstall] upgrade info is null. ");
        return UpgradeOutcome::NoOrder;
    }
    if (order->type == 3) return UpgradeOutcome::NoOrder;
    std::optional<std::string> user = env_.consoleUser ? env_.consoleUser() : std::nullopt;
    if (user) std::erase(*user, '\n');
    if ((!user || user->empty()) && (order->type == 5 || order->type == 6)) {
        logLine("[startDownloadAndNotInstall] user not login ... " + std::to_string(order->type));
        return UpgradeOutcome::NoUser;
    }
    logLine("[startDownloadAndNotInstall] start download xml ... ");
    auto manifest = startDownloadXML(order->url);
    if (!manifest) {
        logLine("[UpgradeForce] download xml or parse xml failed. ");
        return UpgradeOutcome::ManifestFailed;
    }
    archive::Dictionary records;
    bool isUpgrade = false;
    auto item = parseUpgradeXMLToLocal(*manifest, &records, &isUpgrade, order->type);
    AppModuleModel record = AppModuleModel::initWithData(item.value_or(nlohmann::json::object()));
    record.des = order->des;
    record.waitTime = order->wait;
    record.upgradeType = order->type;
    if (item) record.maxBytes = sizeAttribute(*item);
    logLine("[startDownloadAndNotInstall] start download pkg ... ");
    auto package = startDownloadPKG(record);
    if (!package) return UpgradeOutcome::FetchFailed;
    if (!archive::archiveRootObjectToFile(record.encode(), upgradeDataFile()))
        logLine("[startDownloadAndNotInstall] cannot write " + upgradeDataFile());
    postNotification(record);
    saveUpgradeInfoToLocal(&records);
    return UpgradeOutcome::PackageKept;
}

std::optional<AppModuleModel> ZemUpgradeHelper::keptRecord() const {
    archive::DecodeLimits limits;
    limits.maxBytes = 1u << 20;
    limits.maxObjects = 256;
    auto decoded = archive::unarchiveObjectWithFile(upgradeDataFile(), {AppModuleModel::kClassName}, limits);
    return decoded ? AppModuleModel::decode(*decoded.value) : std::nullopt;
}

void ZemUpgradeHelper::removeOtherPackages(const std::string& fetching) {
    // Kept: the package being fetched, the one a later install will take (ZemUpgrade.data), and
    // those of the version an unfinished install needs to be finished with.
    std::set<std::string> keep{fs::path(fetching).filename().string()};
    if (std::optional<AppModuleModel> record = keptRecord()) {
        if (auto kept = packagePath(*record)) keep.insert(fs::path(*kept).filename().string());
    }
    std::string unfinished;
    if (auto status = common::packageStatus(env_.packageName, env_.dpkgQueryPath);
        status && status->interrupted())
        unfinished = "_" + status->version + ".pkg";
    fileio::UniqueFd folder(
        ::open(env_.rootDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    std::vector<std::string> stale;
    for (const std::string& name : fileio::namesIn(folder.get())) {
        struct stat st {};
        if (!name.ends_with(".pkg") || keep.count(name) ||
            (!unfinished.empty() && name.ends_with(unfinished)))
            continue;
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            stale.push_back(name);
    }
    for (const std::string& name : stale) {
        if (::unlinkat(folder.get(), name.c_str(), 0) == 0)
            logLine("removed the package of an earlier order: " + name);
    }
}

bool ZemUpgradeHelper::installKeptPackage() {
    std::error_code ec;
    if (!fs::exists(upgradeDataFile(), ec)) {
        logLine("[UpgradeForceFromTip]app data is not exist..");
        return false;
    }
    std::optional<AppModuleModel> record = keptRecord();
    if (!record) {
        logLine("[UpgradeForceFromTip]app model is null or wrong type..");
        return false;
    }
    auto path = packagePath(*record);
    if (!path || !fs::exists(fs::symlink_status(*path, ec))) {
        logLine("[UpgradeForceFromTip]pkg is not exist..");
        return false;
    }
    if (!md5Matches(*path, record->md5)) {
        logLine("[UpgradeForceFromTip]pkg's md5 is not equal app's md5");
        return false;
    }
    if (!installAndCheck(*record, *path, true)) return false;
    logLine("[UpgradeForceFromTip]upgrade success");
    return true;
}

}  // namespace ravaviza
