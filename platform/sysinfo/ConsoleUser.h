// The user signed in at the machine's own screen: the active session of logind's seat0, with the
// utmp records of local terminals and displays as the fallback where logind keeps no seat data.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/FileIO.h"

namespace ravaviza::fileio {
class PathWatch;
}

namespace ravaviza::sysinfo {

// The console user's short name; nothing when nobody is signed in locally (a login screen's
// greeter session does not count).
std::optional<std::string> consoleUser();

// The console user's session and where it draws, from the one record that names the user: the
// DISPLAY of logind's active session and whether it is a Wayland session, or a display line of
// utmp where logind keeps no seat data. display is empty when the record names none (a text
// console, a Wayland session without Xwayland) or names one in a form no display takes.
struct ConsoleSession {
    std::string user;
    std::string display;
    bool wayland = false;
};
std::optional<ConsoleSession> consoleSession();

// consoleUser() read again only when one of its sources changed: the seat file, the session files
// and utmp. They are watched through inotify and each call reads only what it queued, or, where
// inotify cannot be had, looked at (stat) on each call and compared with the last read (another
// file, size or change time, appeared or went). For callers that ask every second.
class ConsoleUserCache {
  public:
    ConsoleUserCache();
    ~ConsoleUserCache();
    std::optional<std::string> get();

  private:
    static std::vector<fileio::FileStamp> stampsOf(const std::vector<std::string>& paths);

    bool valid_ = false;
    std::string root_;  // the root prefix paths_ were built under, as the environment held it
    std::vector<std::string> paths_;
    std::unique_ptr<fileio::PathWatch> watch_;  // none where inotify cannot be had: stamps_ then
    std::vector<fileio::FileStamp> stamps_;
    std::optional<std::string> user_;
};

// The ids and home folder (as the password database gives it, without the root prefix) of the
// account named name; nothing when the machine has no such account.
struct AccountIds {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};
std::optional<AccountIds> accountNamed(const std::string& name);

// The two sources on their own, for callers and tests that need to tell them apart.
std::optional<std::string> consoleUserFromLogind();
std::optional<std::string> consoleUserFromUtmp();

}  // namespace ravaviza::sysinfo
