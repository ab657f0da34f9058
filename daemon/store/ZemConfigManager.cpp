#include "ZemConfigManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/logger/DaemonLog.h"
#include "common/logger/RotatingLogger.h"
#include "daemon/messages/ZemNotificationNames.h"
#include "framework/process/FileManager.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/Mutex.h"
#include "platform/core/TextNumber.h"
#include "platform/dispatch/NotificationCenter.h"
#include "platform/paths/FileModes.h"

namespace ravaviza {

using calix::FileManager;
using common::LogCoreHelper;

namespace hollin {

namespace {

constexpr const char* kClassName = "ZemConfigModel";

const char* notificationOf(int64_t type) {
    switch (type) {
        case ZemConfigManager::kUpgradeType:
            return notification::kUpgradeRestart;
        case ZemConfigManager::kPolicyType:
            return notification::kGetConfigRestart;
        case ZemConfigManager::kHeartbeatType:
            return notification::kHeartbeatRestart;
        case ZemConfigManager::kHeartbeatExtType:
            return notification::kHeartbeatExtRestart;
        default:
            return nullptr;
    }
}

}  // namespace

archive::Object ZemConfigModel::encode() const {
    return archive::Object{kClassName, {{"configType", configType}, {"configValue", configValue}}};
}

std::optional<ZemConfigModel> ZemConfigModel::decode(const archive::Value& value) {
    const archive::Object* o = value.object();
    if (!o || o->className != kClassName) return std::nullopt;
    auto type = o->fields.find("configType");
    auto text = o->fields.find("configValue");
    if (type == o->fields.end() || !type->second.isInteger()) return std::nullopt;
    ZemConfigModel m;
    m.configType = *type->second.integer();
    if (text != o->fields.end()) {
        if (!text->second.string()) return std::nullopt;
        m.configValue = *text->second.string();
    }
    return m;
}

ZemConfigManager& ZemConfigManager::sharedInstance() {
    static ZemConfigManager* instance = new ZemConfigManager();  // lives for the whole process
    return *instance;
}

ZemConfigManager::ZemConfigManager(std::string archivePath)
    : archivePath_(archivePath.empty() ? localPath() : std::move(archivePath)) {
    memoryConfigs_ = localConfigs(archivePath_);
}

std::string ZemConfigManager::localPath() {
    return FileManager::sharedInstance().createAppRootDirectory() + "/config.archive";
}

std::vector<ZemConfigModel> ZemConfigManager::localConfigs(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    archive::DecodeLimits limits;
    limits.maxBytes = 1u << 20;
    limits.maxObjects = 1u << 14;
    limits.maxDepth = 8;
    auto decoded = archive::unarchiveObjectWithFile(path, {kClassName}, limits);
    std::vector<ZemConfigModel> configs;
    bool ok = decoded && decoded.value->array();
    if (ok) {
        for (const archive::Value& v : *decoded.value->array()) {
            auto m = ZemConfigModel::decode(v);
            if (!m) {
                ok = false;
                break;
            }
            configs.push_back(std::move(*m));
        }
    }
    if (!ok) {
        common::daemonLog().writeLog("[ZemConfigManager] config.archive unreadable (" +
                                         (decoded ? std::string("wrong shape") : decoded.error) +
                                         "), using default configuration",
                                     1);
        return {};
    }
    return configs;
}

void ZemConfigManager::updateMemoryConfigs(const std::vector<ZemConfigModel>& configs) {
    if (configs.empty()) return;
    for (const auto& c : configs) updateMemoryConfig(c, false);
    saveConfigToLocal();
}

void ZemConfigManager::updateMemoryConfig(const ZemConfigModel& config, bool isUpdateLocal) {
    std::optional<std::string> previous;
    // Said once a run for each reason: a reply can carry a thousand such items, every time.
    static std::atomic<bool> notedLong{false}, notedFull{false};
    auto leftOut = [&config](std::atomic<bool>& noted, const char* why) {
        if (noted.exchange(true)) return;
        common::daemonLog().writeLog("[ZemConfigManager] configuration item of type " +
                                         std::to_string(config.configType) + " not kept: " + why +
                                         " (said once)",
                                     1);
    };
    if (config.configValue.size() > kMaxValueBytes)
        return leftOut(notedLong, "its value is longer than 8 KiB");
    bool full = false;
    {
        core::MutexLock lock(mutex_);
        const bool used = notificationOf(config.configType) != nullptr;
        const bool known = std::any_of(
            memoryConfigs_.begin(), memoryConfigs_.end(),
            [&config](const ZemConfigModel& item) { return item.configType == config.configType; });
        full = !known && !used && memoryConfigs_.size() >= kMaxKeptTypes;
        bool same = full;
        for (auto& item : memoryConfigs_) {
            if (item.configType != config.configType) continue;
            if (item.configValue != config.configValue) {
                previous = item.configValue;
                item.configValue = config.configValue;
            } else {
                same = true;
            }
            break;
        }
        if (!previous && !same) memoryConfigs_.push_back(config);
    }
    if (full) return leftOut(notedFull, "64 types are kept already");
    if (const char* name = notificationOf(config.configType)) {
        archive::Value object = previous ? archive::Value(*previous) : archive::Value(archive::Null{});
        std::string n = name;
        dispatch::WorkQueue::main()->dispatch(
            [n, object] { dispatch::NotificationCenter::defaultCenter().post(n, object); });
    }
    if (isUpdateLocal) saveConfigToLocal();
}

std::vector<ZemConfigModel> ZemConfigManager::currentMemoryConfigs() const {
    core::MutexLock lock(mutex_);
    return memoryConfigs_;
}

void ZemConfigManager::saveConfigToLocal() {
    // Saves run one at a time and each copies the list inside its turn, so the last write holds
    // every merge made before it; copying first and writing later let an older copy land last.
    core::MutexLock saving(saveMutex_);
    archive::Array root;
    for (const auto& c : currentMemoryConfigs()) root.emplace_back(c.encode());
    // The items are the server's, and any of them may carry a secret: root's alone.
    std::string aside;
    const bool saved =
        archive::archiveRootObjectToFile(root, archivePath_, paths::fileModeFor("config.archive"), &aside);
    if (!aside.empty()) {
        common::daemonLog().writeLog(
            "[ZemConfigManager] config.archive was not a regular file; moved it aside to " + aside, 1);
    }
    if (!saved) {
        common::daemonLog().writeLog("[ZemConfigManager] cannot write config.archive", 1);
    }
}

ZemConfigManager::Interval ZemConfigManager::intervalOfType(int64_t type,
                                                            std::chrono::seconds defaultInterval) const {
    core::MutexLock lock(mutex_);
    for (const auto& item : memoryConfigs_) {
        if (item.configType != type) continue;
        double v = textnum::doubleValue(item.configValue);
        if (v == 0.0 || !std::isfinite(v) || v < 0.0 || v > 2147483647.0) return defaultInterval;
        return Interval(v);
    }
    return defaultInterval;
}

ZemConfigManager::Interval ZemConfigManager::heartBeatInterval() {
    return sharedInstance().intervalOfType(kHeartbeatType, std::chrono::seconds(60));
}
ZemConfigManager::Interval ZemConfigManager::heartBeatExtInterval() {
    return sharedInstance().intervalOfType(kHeartbeatExtType, std::chrono::seconds(124));
}
ZemConfigManager::Interval ZemConfigManager::upgradeTimeInterval() {
    return sharedInstance().intervalOfType(kUpgradeType, std::chrono::seconds(305));
}
ZemConfigManager::Interval ZemConfigManager::getPolicyTimeInterval() {
    return sharedInstance().intervalOfType(kPolicyType, std::chrono::seconds(302));
}
ZemConfigManager::Interval ZemConfigManager::getConfigTimeInterval() {
    return sharedInstance().intervalOfType(kPolicyType, std::chrono::seconds(303));
}

}  // namespace hollin

}  // namespace ravaviza
