// An account of the password database with its home folder under the root prefix. The tray app
// and its session services keep their files for the account the process runs as (ofProcess);
// the daemon, as root, acts for the user at the screen (named with ITDevice::userName).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ravaviza::common {

struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;  // the database's home folder under the root prefix

    // The account of this process's effective user id; nothing when the database does not know it.
    static std::optional<UserAccount> ofProcess();
    // The account of that name; nothing when there is none.
    static std::optional<UserAccount> named(const std::string& name);
    // The name of ofProcess, "unknown" (as for a missing console user) when there is none.
    static std::string processUserName();
};

}  // namespace ravaviza::common
