// The start of an app that runs as root on a user's behalf (pkexec runs it again as root): it
// takes nothing from its caller but what an allow-list keeps of the environment, and it acts for
// the user who asked, never for root's own home.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravaviza::helperscaffold {

// The account an app acts for: its folders are the ones the app reads and writes for the user.
struct ActingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;  // from the password database, under the product's root prefix
};

// What a root app keeps of the environment it was given ("NAME=value" entries), rebuilt from an
// allow-list: PATH is a fixed safe value, HOME/USER/LOGNAME are root's own, the display's
// variables and the locale are kept when their values are plain, QT_QPA_PLATFORM only for a
// known platform, XDG_RUNTIME_DIR only as the asking user's own /run/user/<uid>, RAVAVIZA_ROOT
// only for a folder that root alone can change. Everything else is dropped.
std::vector<std::string> rootAppEnvironment(const std::vector<std::string>& given);

// Whether path is a folder that only root can change: every folder from "/" down is root's and
// not writable by others (a sticky folder such as /tmp may be on the way), none of them a link.
bool rootOnlyFolder(const std::string& path);

// The user a root app acts for, from PKEXEC_UID (nothing: root started it itself, and it acts
// for root's own account). A user other than root is taken only when it is the user signed in at
// the screen; otherwise *refusal says why and the answer is nothing.
std::optional<ActingUser> chooseActingUser(const std::optional<std::string>& pkexecUid, std::string* refusal);

// The root prefix this program is installed under: its own executable (/proc/self/exe) is
// <prefix><place>, place being its path inside the installed tree ("/usr/sbin/..."); "" for the
// machine's own root. Nothing when the program runs from anywhere else (a build tree).
std::optional<std::string> installedPrefix(std::string_view place);

// The first thing a root tool an administrator runs (sudo, pkexec) does once it knows it is root:
// replaces the process environment with rootAppEnvironment(), takes its root prefix from where it
// is installed (installedPath inside the tree; RAVAVIZA_ROOT is then that prefix, or unset for the
// machine's own root) and sets the umask to 022. Why it must not run, when it is not at its
// installed place or that prefix is not a folder root alone can change.
std::optional<std::string> enterInstalledRootTool(const std::string& installedPath);

// The first thing a root app does: sets the umask to 022, replaces the process environment with
// rootAppEnvironment() and picks the acting user. XAUTHORITY stays only when it names a regular
// file of the acting user's (opened as that user; the variable then names the open descriptor). A program at
// its installed place (ownExecutable, as the path table names it before anything changes) takes its root
// prefix from where it lies, never from its caller: pkexec gives it no RAVAVIZA_ROOT, and a caller's value
// would not be the tree the program belongs to. False (after a line in the system log) when the app must
// exit. Does nothing and answers true for a process that is not root.
bool startRootApp(const std::string& ownExecutable = {});

// The user the app acts for: the one startRootApp picked, else the process's own account.
ActingUser actingUser();
void setActingUser(const ActingUser& user);

// The account of a user id, with its home under the product's root prefix; nothing when unknown.
std::optional<ActingUser> accountOf(uid_t uid);

}  // namespace ravaviza::helperscaffold
