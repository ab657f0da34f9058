// Server configuration items: kept in memory and in config.archive; a change of one of the four
// scheduler intervals is announced on the main queue with the previous value as its object.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/Value.h"
#include "platform/core/Mutex.h"

namespace ravaviza::hollin {

struct ZemConfigModel {
    int64_t configType = -1;
    std::string configValue;

    static ZemConfigModel initWith(int64_t type, std::string value) { return {type, std::move(value)}; }
    archive::Object encode() const;
    static std::optional<ZemConfigModel> decode(const archive::Value& value);
    bool operator==(const ZemConfigModel&) const = default;
};

class ZemConfigManager {
  public:
    // Configuration types of the scheduler's intervals, their defaults and announcements.
    static constexpr int64_t kUpgradeType = 3, kPolicyType = 6, kHeartbeatType = 7, kHeartbeatExtType = 8;
    // Types the daemon does not use are kept too, up to this many in all; the four above always
    // are. A value longer than kMaxValueBytes is not kept. Together they keep config.archive
    // within what is read back at start.
    static constexpr size_t kMaxKeptTypes = 64;
    static constexpr size_t kMaxValueBytes = 8 * 1024;

    static ZemConfigManager& sharedInstance();
    // archivePath empty: config.archive in the product root.
    explicit ZemConfigManager(std::string archivePath = {});

    void updateMemoryConfigs(const std::vector<ZemConfigModel>& configs);
    void updateMemoryConfig(const ZemConfigModel& config, bool isUpdateLocal);
    std::vector<ZemConfigModel> currentMemoryConfigs() const;
    void saveConfigToLocal();

    static std::string localPath();
    // The list as stored now; empty when the file is missing, unreadable or of another shape.
    static std::vector<ZemConfigModel> localConfigs(const std::string& path = localPath());

    // Intervals as the server configured them (a whole or fractional number of seconds).
    using Interval = std::chrono::duration<double>;

    // Intervals from the shared instance.
    static Interval heartBeatInterval();
    static Interval heartBeatExtInterval();
    static Interval upgradeTimeInterval();
    static Interval getPolicyTimeInterval();
    static Interval getConfigTimeInterval();

    // The interval of one type: the first item's value, or the default when there is none, it
    // reads as 0, or it is negative, not finite or above 2^31-1, so the scheduler never gets a
    // slot outside its wheel.
    Interval intervalOfType(int64_t type, std::chrono::seconds defaultInterval) const;

  private:
    std::string archivePath_;
    core::Mutex saveMutex_ ACQUIRED_BEFORE(mutex_);  // taken before mutex_, never inside it
    mutable core::Mutex mutex_;
    std::vector<ZemConfigModel> memoryConfigs_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::hollin
