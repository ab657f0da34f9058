#include "ZemNetworkInfoModel.h"

#include <fcntl.h>

#include <filesystem>
#include <system_error>

#include "platform/archive/KeyedArchive.h"
#include "platform/core/FileIO.h"
#include "platform/core/Mutex.h"
#include "platform/core/NoDestructor.h"
#include "platform/paths/Paths.h"

namespace ravaviza::common {

namespace {

constexpr size_t kMaxRecordBytes = 64 * 1024;

// The record as last read or written here, with the stamp of the file it came from. The network
// probe and every reply ask for the record and it seldom changes: while the file keeps its stamp,
// a look costs one stat instead of a read and a decode.
struct RecordCache {
    core::Mutex m;
    std::string path GUARDED_BY(m);
    fileio::FileStamp stamp GUARDED_BY(m);
    std::optional<ZemNetworkInfoModel> model GUARDED_BY(m);
};

RecordCache& recordCache() {
    static core::NoDestructor<RecordCache> cache;
    return *cache;
}

std::optional<ZemNetworkInfoModel> readRecord(RecordCache& cache, const std::string& path) REQUIRES(cache.m) {
    // Taken before the read: a file replaced meanwhile has another stamp, so it is read again next time.
    const fileio::FileStamp stamp = fileio::stampAt(AT_FDCWD, path, true);
    if (!stamp.exists) return std::nullopt;
    if (cache.path == path && cache.stamp == stamp) return cache.model;
    archive::DecodeLimits limits;
    limits.maxBytes = kMaxRecordBytes;
    auto decoded = archive::unarchiveObjectWithFile(path, {ZemNetworkInfoModel::kClassName}, limits);
    std::optional<ZemNetworkInfoModel> model;
    if (decoded) model = ZemNetworkInfoModel::decode(*decoded.value);
    cache.path = path;
    cache.stamp = stamp;
    cache.model = model;
    return model;
}

}  // namespace

std::string ZemNetworkInfoModel::modelSavePathWithCheck(bool check) {
    if (check) {
        std::error_code ec;
        if (!std::filesystem::is_directory(paths::machineSupportFolder(), ec)) {
            std::filesystem::create_directories(paths::machineSupportFolder(), ec);
        }
    }
    return paths::lastServerRecordFile();
}

std::string ZemNetworkInfoModel::serverText() const {
    return record_server + ":" + std::to_string(static_cast<int64_t>(record_port));
}

archive::Value ZemNetworkInfoModel::encode() const {
    return archive::Object{kClassName,
                           {{"networkType", networkType},
                            {"record_server", record_server},
                            {"record_port", static_cast<int64_t>(record_port)}}};
}

std::optional<ZemNetworkInfoModel> ZemNetworkInfoModel::decode(const archive::Value& value) {
    const archive::Object* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    auto field = [&](const char* key) -> const archive::Value* {
        auto it = object->fields.find(key);
        return it == object->fields.end() ? nullptr : &it->second;
    };
    ZemNetworkInfoModel model;
    if (const auto* v = field("networkType")) model.networkType = v->integer().value_or(0);
    if (const auto* v = field("record_server"); v && v->string()) model.record_server = *v->string();
    if (const auto* v = field("record_port"))
        model.record_port = static_cast<uint64_t>(v->integer().value_or(0));
    return model;
}

std::optional<ZemNetworkInfoModel> ZemNetworkInfoModel::currentNetRecord() {
    RecordCache& cache = recordCache();
    core::MutexLock lock(cache.m);
    return readRecord(cache, modelSavePathWithCheck(false));
}

bool ZemNetworkInfoModel::saveModelRecord() const {
    std::string path = modelSavePathWithCheck(true);
    RecordCache& cache = recordCache();
    core::MutexLock lock(cache.m);
    if (auto stored = readRecord(cache, path); stored && *stored == *this) return true;
    if (!archive::archiveRootObjectToFile(encode(), path)) {
        cache.path.clear();
        return false;
    }
    // What was just written, under the stamp it got: a rewrite within the file system's time
    // granularity may reuse the size and even the inode number of the file it replaced.
    cache.path = path;
    cache.stamp = fileio::stampAt(AT_FDCWD, path, true);
    cache.model = *this;
    return true;
}

bool ZemNetworkInfoModel::deleteCurrentNetModelRecord() {
    std::error_code ec;
    return std::filesystem::remove(modelSavePathWithCheck(false), ec);
}

}  // namespace ravaviza::common
