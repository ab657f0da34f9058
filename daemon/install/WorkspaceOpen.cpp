#include "WorkspaceOpen.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "platform/sysinfo/ConsoleUser.h"
#include "platform/sysinfo/SysFiles.h"

namespace ravaviza::supervise {

namespace {

// systemd-run returns once the manager has started the unit; a manager that does not answer in
// this time is given up for the direct start.
constexpr std::chrono::seconds kUserManagerDeadline{15};

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
};

std::optional<Account> account(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return Account{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : "/",
                   pw.pw_shell ? pw.pw_shell : "/bin/sh"};
}

std::vector<gid_t> groupsOf(const Account& a) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &count) < 0) return {a.gid};
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

// The display of logind's active session on the seat, as its session record names it.
std::map<std::string, std::string> activeSession() {
    auto seat = sysinfo::readKeyValueFile(paths::under("/run/systemd/seats/seat0"));
    auto active = seat.find("ACTIVE");
    if (active == seat.end() || active->second.empty() ||
        active->second.find_first_of("/.") != std::string::npos) {
        return {};
    }
    return sysinfo::readKeyValueFile(paths::under("/run/systemd/sessions/" + active->second));
}

std::vector<std::string> sessionEnvironment(const Account& a) {
    const std::string runtime = "/run/user/" + std::to_string(a.uid);
    std::vector<std::string> env = {
        "HOME=" + a.home,
        "USER=" + a.name,
        "LOGNAME=" + a.name,
        "SHELL=" + a.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtime,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
    };
    auto session = activeSession();
    auto display = session.find("DISPLAY");
    env.push_back("DISPLAY=" +
                  (display != session.end() && !display->second.empty() ? display->second : ":0"));
    if (auto type = session.find("TYPE"); type != session.end() && type->second == "wayland")
        env.push_back("WAYLAND_DISPLAY=wayland-0");
    if (const char* root = std::getenv("RAVAVIZA_ROOT"); root && *root)
        env.push_back(std::string("RAVAVIZA_ROOT=") + root);
    return env;
}

// What the user's manager adds to its own environment for the app: the display logind names
// for the session (a desktop session usually hands the manager its own) and the product's root.
std::map<std::string, std::string> userManagerEnvironment() {
    std::map<std::string, std::string> env;
    auto session = activeSession();
    if (auto display = session.find("DISPLAY"); display != session.end() && !display->second.empty())
        env["DISPLAY"] = display->second;
    if (const char* root = std::getenv("RAVAVIZA_ROOT"); root && *root) env["RAVAVIZA_ROOT"] = root;
    return env;
}

core::Result<void> openThroughUserManager(const Account& a) {
    spawn::Options options;
    options.program = kSystemdRun;
    options.argv = userManagerCommand(a.name, paths::uiAppExecutable(), userManagerEnvironment());
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    options.workingDirectory = "/";
    spawn::RunLimits limits;
    limits.deadline = kUserManagerDeadline;
    limits.maxStreamBytes = 4096;
    spawn::RunResult r = spawn::run(options, limits);
    if (!r.started())
        return core::prefixError(std::string(kSystemdRun) + ": ", core::errnoError(r.spawnError));
    if (r.timedOut) return core::textError(std::string(kSystemdRun) + " did not end in time");
    const int status = r.waitStatus ? spawn::exitStatusFromWait(*r.waitStatus) : -1;
    if (status == 0) return {};
    // Its error lines, joined into the one log line they end up in.
    std::string reason;
    for (char c : r.error) {
        if (c == '\n') {
            if (!reason.empty() && !reason.ends_with("; ")) reason += "; ";
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            reason += c;
        }
    }
    while (reason.ends_with("; ")) reason.resize(reason.size() - 2);
    return core::textError(std::string(kSystemdRun) + " ended with " + std::to_string(status) +
                           (reason.empty() ? std::string() : ": " + reason));
}

}  // namespace

bool userManagerRuns(uid_t uid) {
    struct stat st {};
    if (::lstat(paths::under("/run/systemd/system").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string socket = paths::under("/run/user/" + std::to_string(uid) + "/systemd/private");
    return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

std::vector<std::string> userManagerCommand(const std::string& user, const std::string& program,
                                            const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv{kSystemdRun, "--user", "--machine=" + user + "@", "--collect", "--quiet"};
    for (const auto& [name, value] : environment) argv.push_back("--setenv=" + name + "=" + value);
    argv.push_back("--");
    argv.push_back(program);
    return argv;
}

core::Result<void> openUiApp(std::string* note) {
    std::error_code ec;
    if (!std::filesystem::exists(paths::uiAppBundle(), ec))
        return core::textError(paths::uiAppBundle() + " is missing");
    auto user = sysinfo::consoleUser();
    if (!user || *user == "root") return core::textError("nobody is signed in at the screen");
    auto a = account(*user);
    if (!a || a->uid == 0) return core::textError("the console user " + *user + " is not a known user");
    if (userManagerRuns(a->uid)) {
        auto opened = openThroughUserManager(*a);
        if (opened) return {};
        if (note) *note = opened.error().failureReason + "; started directly";
    }
    spawn::Options options;
    options.program = paths::uiAppExecutable();
    options.argv = {options.program};
    options.environment = sessionEnvironment(*a);
    options.workingDirectory = "/";
    options.grouping = spawn::Grouping::OwnSession;
    options.user = spawn::User{a->uid, a->gid, groupsOf(*a)};
    auto child = spawn::start(options);
    if (!child) return core::prefixError(options.program + ": ", child.error());
    spawn::reapInBackground(child->pid, std::move(child->pidfd));
    return {};
}

}  // namespace ravaviza::supervise
