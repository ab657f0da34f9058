// Writing a keyed archive for the compliance services: archive the object, remove the file that
// is there, write the new one atomically; each failure is handed to the completion and stops.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/archive/Value.h"
#include "platform/core/Error.h"

namespace ravaviza {

class KeyedArchiverExtension {
  public:
    static constexpr const char* kErrorDomain = "NSKeyedArchiverError";
    static constexpr long kErrorArchive = -10001;

    // The completion gets nothing on success. secureCoding is accepted: the coder writes only
    // the value types it can also read back with its class allow-list.
    static void archiveWithRootObject(const archive::Value& object, bool secureCoding,
                                      const std::string& path,
                                      const std::function<void(std::optional<core::ErrorValue>)>& completion);
};

}  // namespace ravaviza
