#include "WorkspaceOpen.h"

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
#include "platform/spawn/UserManager.h"
#include "platform/sysinfo/ConsoleUser.h"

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

// What the app adds to the user's environment: the display of the session that names the user
// (never a guessed one, where another user's server could listen) and the product's root.
std::map<std::string, std::string> sessionDisplay(const sysinfo::ConsoleSession& session) {
    std::map<std::string, std::string> env;
    if (!session.display.empty()) env["DISPLAY"] = session.display;
    if (session.wayland) env["WAYLAND_DISPLAY"] = "wayland-0";
    if (const char* root = std::getenv("RAVAVIZA_ROOT"); root && *root) env["RAVAVIZA_ROOT"] = root;
    return env;
}

std::vector<std::string> sessionEnvironment(const Account& a, const sysinfo::ConsoleSession& session) {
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
    for (const auto& [name, value] : sessionDisplay(session)) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

core::Result<void> openUiApp(std::string* note) {
    std::error_code ec;
    if (!std::filesystem::exists(paths::uiAppBundle(), ec))
        return core::textError(paths::uiAppBundle() + " is missing");
    auto session = sysinfo::consoleSession();
    if (!session || session->user == "root") return core::textError("nobody is signed in at the screen");
    auto a = account(session->user);
    if (!a || a->uid == 0)
        return core::textError("the console user " + session->user + " is not a known user");
    if (spawn::userManagerRuns(a->uid)) {
        // A desktop session usually hands its manager its own display and Wayland socket; the
        // session's display is added.
        std::map<std::string, std::string> added = sessionDisplay(*session);
        added.erase("WAYLAND_DISPLAY");
        auto opened =
            spawn::startThroughUserManager(a->name, paths::uiAppExecutable(), added, kUserManagerDeadline);
        if (opened) return {};
        if (note) *note = opened.error().failureReason + "; started directly";
    }
    spawn::Options options;
    options.program = paths::uiAppExecutable();
    options.argv = {options.program};
    options.environment = sessionEnvironment(*a, *session);
    options.workingDirectory = "/";
    options.grouping = spawn::Grouping::OwnSession;
    options.user = spawn::User{a->uid, a->gid, spawn::groupsOf(a->name, a->gid)};
    auto child = spawn::start(options);
    if (!child) return core::prefixError(options.program + ": ", child.error());
    spawn::reapInBackground(child->pid, std::move(child->pidfd));
    return {};
}

}  // namespace ravaviza::supervise
