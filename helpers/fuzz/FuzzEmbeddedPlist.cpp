// Feeds arbitrary bytes, as a program file, to the reader of a helper's embedded lists: the ELF
// section table, the section names and the property list inside. blesshelper runs this as root
// over a file a user names.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "helpers/EmbeddedPlist.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20)) return 0;
    const fileio::UniqueFd fd(::memfd_create("fuzz-embedded-plist", MFD_CLOEXEC));
    if (!fd) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd.get(), data + written, size - written);
        if (n <= 0) return 0;
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    for (const char* section : {helperscaffold::kInfoPlistSection, helperscaffold::kLaunchdPlistSection})
        (void)helperscaffold::embeddedPlist(path, section);
    (void)helperscaffold::embeddedVersion(path);
    return 0;
}

}  // namespace ravaviza
