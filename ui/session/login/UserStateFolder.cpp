#include "UserStateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/account/AccountModel.h"
#include "common/logger/LogSink.h"
#include "platform/archive/KeyedArchive.h"

namespace ravaviza {

using common::AccountModelHelper;
using common::processLog;

namespace hux::UserStateFolder {

std::optional<fileio::UserFolder> open(bool create) {
    auto& helper = AccountModelHelper::helper();
    if (!helper.rootPath()) return std::nullopt;
    return helper.openSupportFolder(create);
}

bool exists(const std::string& name) {
    auto folder = open(false);
    return folder && folder->contains(name);
}

std::optional<archive::Value> read(const std::string& name) {
    auto folder = open(false);
    if (!folder) return std::nullopt;
    auto bytes = folder->readFile(name, kMaxArchiveBytes);
    if (!bytes) return std::nullopt;
    archive::DecodeLimits limits;
    limits.maxBytes = kMaxArchiveBytes;
    limits.maxDecodedBytes = 4 * kMaxArchiveBytes;
    auto decoded = archive::unarchive(*bytes, {}, limits);
    if (!decoded) return std::nullopt;
    return std::move(decoded.value);
}

std::optional<std::string> readString(const std::string& name) {
    auto value = read(name);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

namespace {

constexpr mode_t kArchiveMode = 0600;

// Whether name already is the user's file with exactly these bytes and mode: writing it again would
// change nothing but cost a sync and wake everything that watches the folder.
bool holds(const fileio::UserFolder& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 07777) != kArchiveMode || static_cast<size_t>(st.st_size) != bytes.size())
        return false;
    auto current = folder.readFile(name, bytes.size());
    return current && std::ranges::equal(*current, bytes);
}

}  // namespace

bool write(const std::string& name, const archive::Value& root) {
    auto folder = open(true);
    auto data = archive::archivedData(root);
    if (folder && data && holds(*folder, name, *data)) return true;
    if (!folder || !data || !folder->writeFileAtomically(name, *data, kArchiveMode)) {
        processLog().writeLog("Could not write " + name + " in the user's RavAvizaL folder");
        return false;
    }
    return true;
}

bool remove(const std::string& name) {
    auto folder = open(false);
    return folder && folder->removeFile(name);
}

}  // namespace hux::UserStateFolder

}  // namespace ravaviza
