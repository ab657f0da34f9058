// Feeds arbitrary bytes to the keyed-archive decoder under one reading caller's limits and
// allowed classes (UNARCHIVE_CALLER picks which; one target per caller whose limits differ),
// and to the plist parser. A decoded value must be one the coder can write again, and what it
// writes must decode to the same value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Plist.h"

namespace ravaviza {

namespace {

struct Caller {
    archive::ClassAllowList allowed;
    size_t maxBytes, maxObjects, maxDepth, maxDecodedBytes;
    bool decodedFromSize = false;  // maxDecodedBytes is twice the archive's size and 64 KiB
};

[[maybe_unused]] constexpr size_t kDefaultDecoded = archive::DecodeLimits{}.maxDecodedBytes;

// The limits each caller passes (see its source); classes besides its own record class are
// those the corpus uses, so its records reach class decoding everywhere.
const Caller kCaller =
#if UNARCHIVE_CALLER == 1  // the root bridge's user requests and machine archives
    {{"ZemRecord"}, 4u << 20, 200'000, 32, 32u << 20};
#elif UNARCHIVE_CALLER == 2  // server configuration, multi-server archive, command store
    {{"ZemRecord", "ZemCMDModel"}, 1u << 20, 4096, 8, kDefaultDecoded};
#elif UNARCHIVE_CALLER == 3  // the rotating logger's state
    {{"ZemRecord"}, 64u << 10, 64, 4, kDefaultDecoded};
#elif UNARCHIVE_CALLER == 4  // a user's account record
    {{"ZemRecord", "AccountModel"}, 1u << 20, 4096, 16, 0, true};
#elif UNARCHIVE_CALLER == 5  // the daemon's configuration store
    {{"ZemRecord", "ZemConfigModel"}, 1u << 20, 1u << 14, 8, kDefaultDecoded};
#elif UNARCHIVE_CALLER == 6  // the report service's upload schedule (512 entries)
    {{"ZemRecord", "UploadScheduleModel"}, 4u << 20, 64u * 512, 128, kDefaultDecoded};
#elif UNARCHIVE_CALLER == 7  // the upgrade app's kept package record
    {{"ZemRecord", "AppModuleModel"}, 1u << 20, 256, 128, kDefaultDecoded};
#elif UNARCHIVE_CALLER == 8  // the default limits: message ports' values, records, the apps' files
    {{"ZemRecord", "ZemMachineModel", "ZemNetworkInfoModel", "ZemDebugModel", "ZemQORFileInfoMode"},
     archive::DecodeLimits{}.maxBytes,
     archive::DecodeLimits{}.maxObjects,
     archive::DecodeLimits{}.maxDepth,
     kDefaultDecoded};
#else
#error "UNARCHIVE_CALLER names no caller"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kCaller.maxBytes) return 0;
    std::span<const uint8_t> bytes(data, size);
    archive::DecodeLimits limits;
    limits.maxBytes = kCaller.maxBytes;
    limits.maxObjects = kCaller.maxObjects;
    limits.maxDepth = kCaller.maxDepth;
    limits.maxDecodedBytes = kCaller.decodedFromSize ? 2 * size + 64 * 1024 : kCaller.maxDecodedBytes;
    if (auto decoded = archive::unarchive(bytes, kCaller.allowed, limits)) {
        auto again = archive::archivedData(*decoded.value);
        if (!again) __builtin_trap();  // decoded, yet the coder cannot write it
        auto back = archive::unarchive(*again, kCaller.allowed, archive::DecodeLimits{});
        // Compared as archives, so a NaN matches itself.
        if (!back || archive::archivedData(*back.value) != again) __builtin_trap();
    }
    if (auto value = archive::parsePlist(bytes)) {
        (void)archive::serializePlist(*value, archive::PlistFormat::Binary);
        (void)archive::serializePlist(*value, archive::PlistFormat::Xml);
    }
    return 0;
}

}  // namespace ravaviza
