// Keyed archives for the compliance services. Reading takes only plain values; writing archives
// the object, removes the file that is there and writes the new one atomically, each failure
// handed to the completion and stopping the steps.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Value.h"
#include "platform/core/Error.h"

namespace ravaviza {

class KeyedArchiverExtension {
  public:
    static constexpr const char* kErrorDomain = "NSKeyedArchiverError";
    static constexpr long kErrorArchive = -10001;

    // The archived object, or nothing: no file at the path, an archive that does not decode, or
    // one holding anything but strings, dictionaries, arrays, numbers and null.
    static std::optional<archive::Value> unarchivedObjectWithFilePath(
        const std::string& path, const archive::DecodeLimits& limits = {});

    // The completion gets nothing on success. secureCoding is accepted: the coder writes only
    // the value types it can also read back with its class allow-list.
    static void archiveWithRootObject(const archive::Value& object, bool secureCoding,
                                      const std::string& path,
                                      const std::function<void(std::optional<core::ErrorValue>)>& completion);
};

}  // namespace ravaviza
