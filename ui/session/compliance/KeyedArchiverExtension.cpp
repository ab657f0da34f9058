#include "KeyedArchiverExtension.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/archive/KeyedArchive.h"
#include "platform/core/FileIO.h"

namespace ravaviza {

namespace {

// Strings, dictionaries, arrays, numbers and null all through: no data, dates or class instances.
bool plainValues(const archive::Value& value) {
    if (value.data() || value.date() || value.object()) return false;
    if (const archive::Array* items = value.array()) {
        for (const archive::Value& item : *items)
            if (!plainValues(item)) return false;
    }
    if (const archive::Dictionary* entries = value.dictionary()) {
        for (const auto& [key, item] : *entries)
            if (!plainValues(item)) return false;
    }
    return true;
}

}  // namespace

std::optional<archive::Value> KeyedArchiverExtension::unarchivedObjectWithFilePath(
    const std::string& path, const archive::DecodeLimits& limits) {
    archive::DecodeResult decoded = archive::unarchiveObjectWithFile(path, {}, limits);
    if (!decoded || !plainValues(*decoded.value)) return std::nullopt;
    return std::move(decoded.value);
}

void KeyedArchiverExtension::archiveWithRootObject(
    const archive::Value& object, bool /*secureCoding*/, const std::string& path,
    const std::function<void(std::optional<core::ErrorValue>)>& completion) {
    auto data = archive::archivedData(object);
    if (!data)
        return completion(core::ErrorValue{kErrorDomain, kErrorArchive, "The archive result is failed."});
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        if (!std::filesystem::remove(path, ec) || ec)
            return completion(core::ErrorValue{"NSCocoaErrorDomain", ec.value(), ec.message()});
    }
    if (!fileio::writeFileAtomically(path, *data, 0644))
        return completion(core::ErrorValue{"NSCocoaErrorDomain", errno, std::strerror(errno)});
    completion(std::nullopt);
}

}  // namespace ravaviza
