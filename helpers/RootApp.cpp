#include "RootApp.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "SystemLog.h"
#include "platform/core/FileIO.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/sysinfo/ConsoleUser.h"

extern char** environ;

namespace ravaviza::helperscaffold {

namespace {

constexpr const char* kSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kMaxValueBytes = 4096;
constexpr off_t kMaxXauthorityBytes = 64 * 1024;

bool printable(std::string_view value) {
    return value.size() <= kMaxValueBytes &&
           std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c != 0x7f; });
}

bool onlyOf(std::string_view value, std::string_view extra) {
    return !value.empty() && value.size() <= 256 && std::all_of(value.begin(), value.end(), [extra](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
    });
}

bool digits(std::string_view value) {
    return !value.empty() && value.size() <= 10 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A locale name: a name with a slash would be read as a path to locale files of the caller's.
bool localeName(std::string_view value) {
    return onlyOf(value, "._-@:");
}

bool knownPlatform(std::string_view value) {
    static constexpr std::array<std::string_view, 4> kPlatforms{"offscreen", "minimal", "xcb", "wayland"};
    return std::find(kPlatforms.begin(), kPlatforms.end(), value) != kPlatforms.end();
}

std::optional<ActingUser> account(const passwd& pw) {
    if (pw.pw_name == nullptr) return std::nullopt;
    ActingUser user;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = pw.pw_name;
    user.home = paths::homeFolder(user.name).value_or(std::string());
    return user;
}

core::Mutex& actingMutex() {
    static core::Mutex m;
    return m;
}

std::optional<ActingUser>& actingSlot() {
    static std::optional<ActingUser> user;
    return user;
}

// The display's cookie file, taken only as a file of the asking user's, opened with that user's
// rights: a name of another user's file (or of a device, a pipe, a link) would make root read it
// and hand its cookie to whatever server DISPLAY names. The file stays open and the display
// library reads it through this process's own descriptor, so it cannot be swapped after the check.
// Without such a file the library reads an empty one, never root's own $HOME/.Xauthority.
void keepOwnXauthority(const ActingUser& user) {
    if (user.uid == 0) return;
    const char* named = ::getenv("XAUTHORITY");
    const std::string path = named ? named : "";
    ::setenv("XAUTHORITY", "/dev/null", 1);
    if (path.empty()) return;
    ::setfsgid(user.gid);
    ::setfsuid(user.uid);
    fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    ::setfsuid(0);
    ::setfsgid(0);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user.uid ||
        st.st_size > kMaxXauthorityBytes) {
        systemLog("Ignored XAUTHORITY " + path + ": not a file of the user who asked");
        return;
    }
    ::setenv("XAUTHORITY", ("/proc/self/fd/" + std::to_string(fd.release())).c_str(), 1);
}

// Replaces the process environment with rootAppEnvironment() of it.
void keepOnlyAllowedEnvironment() {
    std::vector<std::string> given;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) given.emplace_back(*entry);
    const std::vector<std::string> kept = rootAppEnvironment(given);
    ::clearenv();
    for (const std::string& entry : kept) {
        const size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
}

}  // namespace

bool rootOnlyFolder(const std::string& path) {
    return fileio::ownedOnlyBy(path, fileio::PathKind::Folder, 0, false);
}

std::vector<std::string> rootAppEnvironment(const std::vector<std::string>& given) {
    std::optional<std::string> pkexecUid;
    std::vector<std::pair<std::string, std::string>> kept;
    for (const std::string& entry : given) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string name = entry.substr(0, eq);
        const std::string value = entry.substr(eq + 1);
        bool keep = false;
        if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) {
            keep = name == "LANGUAGE" ? onlyOf(value, "._-@:") : localeName(value);
        } else if (name == "DISPLAY") {
            keep = onlyOf(value, ".:_-");
        } else if (name == "XAUTHORITY") {
            keep = value.starts_with("/") && printable(value);
        } else if (name == "WAYLAND_DISPLAY") {
            keep = onlyOf(value, "._-");
        } else if (name == "QT_QPA_PLATFORM") {
            keep = knownPlatform(value);
        } else if (name == "PKEXEC_UID") {
            keep = digits(value);
            if (keep) pkexecUid = value;
        } else if (name == "RAVAVIZA_ROOT") {
            keep = value.empty() || rootOnlyFolder(value);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
        } else if (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS") {
            keep = true;  // sanitizer builds only: their children report as the parent does
#endif
        }
        if (keep) kept.emplace_back(name, value);
    }
    // XDG_RUNTIME_DIR only as the asking user's own folder: root's Wayland client goes nowhere else.
    if (pkexecUid) {
        const std::string own = "/run/user/" + *pkexecUid;
        for (const std::string& entry : given) {
            if (entry == "XDG_RUNTIME_DIR=" + own) kept.emplace_back("XDG_RUNTIME_DIR", own);
        }
    }
    std::string home = "/root";
    std::string user = "root";
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(0, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        if (found->pw_dir != nullptr && *found->pw_dir == '/') home = found->pw_dir;
        if (found->pw_name != nullptr && *found->pw_name) user = found->pw_name;
    }
    // No session bus: without an address the bus library would start one through the caller's
    // display, and take its address from that display, where any client of the user's can put it.
    std::vector<std::string> out{std::string("PATH=") + kSafePath, "HOME=" + home, "USER=" + user,
                                 "LOGNAME=" + user, "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    for (const auto& [name, value] : kept) out.push_back(name + "=" + value);
    return out;
}

std::optional<ActingUser> accountOf(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return account(*found);
}

std::optional<ActingUser> chooseActingUser(const std::optional<std::string>& pkexecUid,
                                           std::string* refusal) {
    auto refuse = [refusal](std::string why) -> std::optional<ActingUser> {
        if (refusal) *refusal = std::move(why);
        return std::nullopt;
    };
    if (!pkexecUid) {
        // Root started the app itself: it acts for root's own account.
        if (std::optional<ActingUser> own = accountOf(::geteuid())) return own;
        return refuse("no account for user id " + std::to_string(::geteuid()));
    }
    if (!digits(*pkexecUid)) return refuse("PKEXEC_UID is not a user id");
    const unsigned long value = std::strtoul(pkexecUid->c_str(), nullptr, 10);
    if (value > 0xFFFFFFFEul) return refuse("PKEXEC_UID is not a user id");
    const uid_t uid = static_cast<uid_t>(value);
    std::optional<ActingUser> asker = accountOf(uid);
    if (!asker) return refuse("no account for user id " + *pkexecUid);
    if (uid == 0) return asker;
    const std::optional<std::string> console = sysinfo::consoleUser();
    if (!console || *console != asker->name)
        return refuse("user " + asker->name + " (" + *pkexecUid + ") is not the user at the screen (" +
                      console.value_or("nobody signed in") + ")");
    return asker;
}

std::optional<std::string> installedPrefix(std::string_view place) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || place.empty()) return std::nullopt;
    const std::string self(buf, static_cast<size_t>(n));
    if (!self.ends_with(place)) return std::nullopt;
    return self.substr(0, self.size() - place.size());
}

std::optional<std::string> enterInstalledRootTool(const std::string& installedPath) {
    keepOnlyAllowedEnvironment();
    const std::optional<std::string> prefix = installedPrefix(installedPath);
    if (!prefix) return "runs only from its installed place (" + installedPath + ")";
    if (!rootOnlyFolder(prefix->empty() ? "/" : *prefix))
        return *prefix + " is not a folder that root alone can change";
    if (prefix->empty()) {
        ::unsetenv("RAVAVIZA_ROOT");
    } else {
        ::setenv("RAVAVIZA_ROOT", prefix->c_str(), 1);
    }
    ::umask(022);
    return std::nullopt;
}

bool startRootApp(const std::string& ownExecutable) {
    if (::geteuid() != 0) return true;
    // pkexec keeps its caller's umask: what a root app makes is root's, whatever the caller set.
    ::umask(022);
    // The executable's place inside the tree: its path with the caller's prefix taken off.
    const std::string callersRoot = paths::root();
    const std::string place = ownExecutable.starts_with(callersRoot + "/")
                                  ? ownExecutable.substr(callersRoot.size())
                                  : std::string();
    // Taken as given: a malformed value is refused below rather than read as "root asked".
    const char* asked = ::getenv("PKEXEC_UID");
    const std::optional<std::string> pkexecUid = asked ? std::optional<std::string>(asked) : std::nullopt;
    keepOnlyAllowedEnvironment();
    if (const std::optional<std::string> prefix = installedPrefix(place)) {
        if (!rootOnlyFolder(prefix->empty() ? "/" : *prefix)) {
            systemLog("Refused to run from " + *prefix + ", a folder that not only root can change");
            return false;
        }
        if (prefix->empty()) {
            ::unsetenv("RAVAVIZA_ROOT");
        } else {
            ::setenv("RAVAVIZA_ROOT", prefix->c_str(), 1);
        }
    }
    std::string refusal;
    std::optional<ActingUser> user = chooseActingUser(pkexecUid, &refusal);
    if (!user) {
        systemLog("Refused to run for the user who asked: " + refusal);
        return false;
    }
    setActingUser(*user);
    keepOwnXauthority(*user);
    return true;
}

ActingUser actingUser() {
    {
        core::MutexLock lock(actingMutex());
        if (actingSlot()) return *actingSlot();
    }
    if (std::optional<ActingUser> own = accountOf(::getuid())) return *own;
    ActingUser nobody;
    nobody.uid = ::getuid();
    nobody.gid = ::getgid();
    return nobody;
}

void setActingUser(const ActingUser& user) {
    core::MutexLock lock(actingMutex());
    actingSlot() = user;
}

}  // namespace ravaviza::helperscaffold
