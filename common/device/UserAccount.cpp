#include "UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/paths/Paths.h"

namespace ravaviza::common {

namespace {

template <typename Lookup>
std::optional<UserAccount> lookUp(Lookup lookup) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        int rc = lookup(&pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_name || !*found->pw_name || !found->pw_dir ||
            *found->pw_dir != '/')
            return std::nullopt;
        return UserAccount{found->pw_name, found->pw_uid, found->pw_gid, paths::under(found->pw_dir)};
    }
}

}  // namespace

std::optional<UserAccount> UserAccount::ofProcess() {
    const uid_t uid = ::geteuid();
    return lookUp([uid](passwd* pw, char* buf, size_t len, passwd** found) {
        return ::getpwuid_r(uid, pw, buf, len, found);
    });
}

std::optional<UserAccount> UserAccount::named(const std::string& name) {
    if (name.empty()) return std::nullopt;
    return lookUp([&name](passwd* pw, char* buf, size_t len, passwd** found) {
        return ::getpwnam_r(name.c_str(), pw, buf, len, found);
    });
}

std::string UserAccount::processUserName() {
    std::optional<UserAccount> account = ofProcess();
    return account ? account->name : "unknown";
}

}  // namespace ravaviza::common
