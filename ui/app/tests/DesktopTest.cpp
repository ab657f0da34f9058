// Hux on a real X desktop: Xvfb with a window manager (openbox), an X tray host (trayer) and a
// notification daemon (dunst) on a private session bus, driven with xdotool. With the tray host
// the icon docks, its menu opens, Sign Out reaches the server and Quit ends the app, and the
// restart prompt reaches the notification daemon; without it the menu is in the main window's
// menu bar and acts from there. Screenshots of the real screen land in <build>/ui-screenshots.
// Skips, saying which, when a tool of the desktop is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/account/AccountModel.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/ClientApiServer.h"
#include "tests/support/TempRootEnvironment.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto* kRoot = testsupport::tempRootEnvironment("hux-desktop");

const char* const kTools[] = {"/usr/bin/Xvfb",        "/usr/bin/openbox",  "/usr/bin/trayer",
                              "/usr/bin/dunst",       "/usr/bin/xdotool",  "/usr/bin/xprop",
                              "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"};

struct Window {
    std::string id;
    int width = 0;
    int height = 0;
};

class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string missing;
        for (const char* tool : kTools)
            if (::access(tool, X_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + tool;
        if (!missing.empty()) GTEST_SKIP() << "no desktop to test on, missing: " << missing;

        root_ = testsupport::TempRootEnvironment::path();
        ::setenv("HOME", "/root", 1);
        testsupport::signInAtScreen(root_, "root");
        fs::create_directories(root_ + "/root");
        fs::create_directories(paths::machineSupportFolder());
        // The compliance screen, which owns the restart prompt.
        testsupport::writeFile(
            paths::uiAppBundle() + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>NSMainNibFile</key><string>ZemMainViewController</string></dict></plist>\n");

        // A display of our own: Xvfb writes its pid into the number's lock file, and one that finds
        // the number taken (another test may have picked it at the same moment) ends, so the next
        // is tried.
        for (int n = 73; n < 120 && display_.empty(); ++n) {
            const std::string number = std::to_string(n);
            // A server of another test or session may hold the number's lock file, its socket file
            // or only its abstract socket, which clients try first: any of them makes it taken.
            if (fs::exists("/tmp/.X" + number + "-lock") || fs::exists("/tmp/.X11-unix/X" + number) ||
                testsupport::readText("/proc/net/unix").find("@/tmp/.X11-unix/X" + number + "\n") !=
                    std::string::npos)
                continue;
            display_ = ":" + number;
            // -noreset: the server does not regenerate when its last client leaves, which would
            // refuse a client that connects in that moment.
            const pid_t server = background(
                {"/usr/bin/Xvfb", display_, "-screen", "0", "1024x700x24", "-nolisten", "tcp", "-noreset"},
                "xvfb" + number + ".log");
            ASSERT_GT(server, 0);
            int status = 0;
            bool ours = false;
            bool ended = false;
            testsupport::eventually(
                [&] {
                    if (::waitpid(server, &status, WNOHANG) == server) return ended = true;
                    const std::string lock = testsupport::readText("/tmp/.X" + number + "-lock");
                    ours = std::atoi(lock.c_str()) == server && fs::exists("/tmp/.X11-unix/X" + number);
                    return ours;
                },
                60s);
            if (!ours) {
                if (!ended) {
                    ::kill(-server, SIGTERM);
                    ::waitpid(server, nullptr, 0);
                }
                std::erase_if(children_, [server](const spawn::Child& c) { return c.pid == server; });
                display_.clear();
            } else {
                server_ = server;
            }
        }
        ASSERT_FALSE(display_.empty()) << "no free display for Xvfb";
        // A client gets in: xprop reads the root window (it says "not found" for a property no one set
        // yet, and nothing on stdout when it can't open the display).
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return !tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).empty();
            },
            60s))
            << "no client reaches Xvfb on " << display_ << (serverRuns() ? "" : ", which has ended")
            << "; its output:\n"
            << testsupport::readText(root_ + "/xvfb" + display_.substr(1) + ".log");

        const std::string bus = root_ + "/session-bus";
        bus_ = "unix:path=" + bus;
        background({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_});
        ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(bus); }, 60s));

        // The window manager; one that ends before it has taken the screen is started again, a few
        // times at most.
        pid_t manager = background({"/usr/bin/openbox", "--sm-disable"}, "openbox.log");
        int managerStarts = 1;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                if (tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                    std::string::npos)
                    return true;
                if (manager > 0 && ::waitpid(manager, nullptr, WNOHANG) == manager) {
                    std::erase_if(children_, [manager](const spawn::Child& c) { return c.pid == manager; });
                    manager = managerStarts++ < 3
                                  ? background({"/usr/bin/openbox", "--sm-disable"}, "openbox.log")
                                  : -1;
                }
                return false;
            },
            120s))
            << "the window manager's _NET_SUPPORTING_WM_CHECK on " << display_ << " after " << managerStarts
            << " start(s) of openbox" << (serverRuns() ? "" : ", Xvfb has ended") << "; openbox's output:\n"
            << testsupport::readText(root_ + "/openbox.log") << "Xvfb's output:\n"
            << testsupport::readText(root_ + "/xvfb" + display_.substr(1) + ".log");
        background({"/usr/bin/dunst"});
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return tool({"/usr/bin/dbus-send", "--session", "--print-reply",
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"})
                           .find("boolean true") != std::string::npos;
            },
            60s));
    }

    void TearDown() override {
        if (hux_) stopHux();
        // Off the display before it goes.
        screen_.reset();
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            ::kill(-it->pid, SIGTERM);
            ::waitpid(it->pid, nullptr, 0);
        }
        children_.clear();
    }

    std::vector<std::string> environment() const {
        return {"DISPLAY=" + display_,
                "DBUS_SESSION_BUS_ADDRESS=" + bus_,
                "RAVAVIZA_ROOT=" + root_,
                "HOME=/root",
                "PATH=/usr/bin:/bin",
                "QT_QPA_PLATFORM=xcb",
                "LANG=C.UTF-8"};
    }
    // Starts a desktop program; with a log name its output goes to that file in the root, for a
    // failed wait to show.
    pid_t background(std::vector<std::string> argv, const std::string& logName = {}) {
        spawn::Options o;
        o.program = argv[0];
        o.argv = std::move(argv);
        o.environment = environment();
        const fileio::UniqueFd log(logName.empty() ? -1
                                                   : ::open((root_ + "/" + logName).c_str(),
                                                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (log) {
            o.output = spawn::Stream::file(log.get());
            o.error = spawn::Stream::file(log.get());
        }
        auto child = spawn::start(o);
        EXPECT_TRUE(child) << o.program;
        if (!child) return -1;
        const pid_t pid = child->pid;
        children_.push_back(std::move(*child));
        return pid;
    }
    // Runs a desktop tool to its end; its output.
    std::string tool(std::vector<std::string> argv) const {
        spawn::Options o;
        o.program = argv[0];
        o.argv = std::move(argv);
        o.environment = environment();
        o.output = spawn::Stream::pipe();
        spawn::RunLimits limits;
        limits.deadline = 20s;
        return spawn::run(o, limits).output;
    }
    // The app's main window (the one wider than its small windows), once it is shown.
    std::optional<Window> mainWindow() const {
        std::optional<Window> main;
        testsupport::eventually(
            [&] {
                for (const Window& w : windows("Hux"))
                    if (w.width > 400) main = w;
                return main.has_value();
            },
            60s);
        return main;
    }
    // The shown windows of a class with their sizes.
    std::vector<Window> windows(const std::string& windowClass) const {
        std::vector<Window> found;
        std::istringstream ids(tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", windowClass}));
        std::string id;
        while (ids >> id) {
            const std::string geometry = tool({"/usr/bin/xdotool", "getwindowgeometry", id});
            Window w{id};
            const auto at = geometry.find("Geometry: ");
            if (at != std::string::npos)
                std::sscanf(geometry.c_str() + at, "Geometry: %dx%d", &w.width, &w.height);
            found.push_back(w);
        }
        return found;
    }
    std::optional<Window> trayIcon() const {
        for (const Window& w : windows("Hux"))
            if (w.width > 0 && w.width <= 64 && w.height > 0 && w.height <= 64) return w;
        return std::nullopt;
    }
    size_t huxWindowCount() const { return windows("Hux").size(); }
    // The actions the window manager offers for the window (close, minimise, maximise: its
    // title bar's buttons), once it has set them.
    std::string allowedActions(const Window& w) const {
        std::string actions;
        testsupport::eventually(
            [&] {
                actions = tool({"/usr/bin/xprop", "-id", w.id, "_NET_WM_ALLOWED_ACTIONS"});
                return actions.find("_NET_WM_ACTION_CLOSE") != std::string::npos;
            },
            30s);
        return actions;
    }
    bool maximisable(const Window& w) const {
        const std::string actions = allowedActions(w);
        EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << "no actions set: " << actions;
        return actions.find("MAXIMIZE") != std::string::npos;
    }
    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/xdotool");
        tool(std::move(args));
    }

    void startHux() {
        spawn::Options o;
        o.program = HUX_EXECUTABLE;
        o.argv = {HUX_EXECUTABLE, "-agent"};
        o.environment = environment();
        auto child = spawn::start(o);
        ASSERT_TRUE(child);
        hux_ = std::move(*child);
    }
    int waitHuxExit() {
        int status = 0;
        const bool ended =
            testsupport::eventually([&] { return ::waitpid(hux_->pid, &status, WNOHANG) == hux_->pid; }, 30s);
        hux_.reset();
        return ended ? spawn::exitStatusFromWait(status) : -1000;
    }
    void stopHux() {
        ::kill(hux_->pid, SIGTERM);
        waitHuxExit();
    }
    std::string logText() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ + "/root/Library/Logs/RavAviza/Logs", ec))
            all += testsupport::readText(entry.path());
        return all;
    }
    bool logged(const std::string& text) const { return logText().find(text) != std::string::npos; }

    // The whole X screen as Qt on the same display sees it.
    QImage grab() {
        if (!screen_) {
            ::setenv("DISPLAY", display_.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            static int argc = 1;
            static char arg0[] = "hux_desktop_tests";
            static char* argv[] = {arg0, nullptr};
            screen_ = std::make_unique<QGuiApplication>(argc, argv);
        }
        return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    }
    // A picture of the whole X screen, kept in the build folder.
    void screenshot(const std::string& name) {
        const QImage shot = grab();
        const fs::path dir = fs::path(RAVAVIZA_TEST_BINARY_DIR) / "ui-screenshots";
        fs::create_directories(dir);
        EXPECT_TRUE(shot.save(QString::fromStdString((dir / (name + ".png")).string())));
    }

    // Whether the display's server still runs (a zombie of ours counts as ended).
    bool serverRuns() const {
        siginfo_t info{};
        return server_ > 0 && ::waitid(P_PID, server_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    std::string root_;
    pid_t server_ = -1;
    std::string display_;
    std::string bus_;
    std::vector<spawn::Child> children_;
    std::optional<spawn::Child> hux_;
    std::unique_ptr<QGuiApplication> screen_;
    testsupport::EnvGuard env_{{"HOME", "DISPLAY", "QT_QPA_PLATFORM"}};
};

void storeServers(int port) {
    ASSERT_TRUE(
        archive::archiveRootObjectToFile(archive::Array{archive::Array{"127.0.0.1", std::to_string(port)},
                                                        archive::Array{"127.0.0.1", std::to_string(port)},
                                                        archive::Array{"127.0.0.1", std::to_string(port)}},
                                         paths::serverConfigFile()));
}

void storeSignedInAccount(int port) {
    storeServers(port);
    common::AccountModel record;
    record.userid = "u7";
    record.username = "Ada";
    record.setTicket("TK-1");
    record.loginType = 1;
    ASSERT_TRUE(record.save());
}

TEST_F(Desktop, TrayMenuSignsOutAndQuitsAndThePromptReachesTheNotificationDaemon) {
    const pid_t trayHost = background({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                                       "request", "--height", "32", "--SetDockType", "true"});
    ASSERT_GT(trayHost, 0);
    testsupport::ClientApiServer server(root_ + "/server");
    ASSERT_GT(server.port(), 0);
    storeSignedInAccount(server.port());

    startHux();
    std::optional<Window> icon;
    ASSERT_TRUE(testsupport::eventually([&] { return (icon = trayIcon()).has_value(); }, 30s)) << logText();
    ASSERT_TRUE(testsupport::eventually([&] { return logged("----------start Hux-----------"); }, 30s));
    EXPECT_FALSE(logged("no system tray on this desktop"));
    screenshot("desktop-tray-icon");

    // The icon's menu, and Sign Out in it (the fifth item while signed in).
    const size_t before = huxWindowCount();
    xdotool({"mousemove", "--window", icon->id, "8", "8", "click", "3"});
    ASSERT_TRUE(testsupport::eventually([&] { return huxWindowCount() > before; }, 60s)) << "the menu opened";
    screenshot("desktop-tray-menu");
    xdotool({"key", "--delay", "60", "Down", "Down", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(testsupport::eventually(
        [&] { return server.lastBody("/api/public/clientlogin/logout").has_value(); }, 30s))
        << logText();
    EXPECT_EQ((*server.lastBody("/api/public/clientlogin/logout"))["userid"], "u7");
    EXPECT_TRUE(testsupport::eventually([&] { return logged("RavAviza logout ret:0"); }, 60s));

    // The restart prompt, asked for through the state file, shows as the daemon's notification.
    testsupport::writeFile(paths::machineSupportFolder() + "/restart.txt", "1\n");
    ASSERT_TRUE(testsupport::eventually([&] { return !windows("Dunst").empty(); }, 30s)) << logText();
    EXPECT_FALSE(logged("shown as a window"));
    screenshot("desktop-restart-notification");

    // Quit, the menu's last item.
    ASSERT_TRUE(testsupport::eventually([&] { return huxWindowCount() <= before; }, 60s));
    xdotool({"mousemove", "--window", icon->id, "8", "8", "click", "3"});
    ASSERT_TRUE(testsupport::eventually([&] { return huxWindowCount() > before; }, 60s));
    xdotool({"key", "--delay", "60", "Up", "Return"});
    EXPECT_EQ(waitHuxExit(), 0);
}

TEST_F(Desktop, WithoutATrayHostTheMenuIsInTheMainWindow) {
    startHux();
    ASSERT_TRUE(testsupport::eventually([&] { return logged("no system tray on this desktop"); }, 30s))
        << logText();
    std::vector<Window> shown;
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            shown = windows("Hux");
            return !shown.empty();
        },
        30s));
    screenshot("desktop-no-tray-menu-bar");
    // The menu through its mnemonic, then Quit, its last item.
    // On a loaded machine the window can be shown before it takes the keyboard: a key that went
    // nowhere is pressed again, a few seconds apart so that an open menu is never closed by it.
    const size_t before = huxWindowCount();
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        xdotool({"windowactivate", "--sync", shown[0].id});
        xdotool({"key", "alt+h"});
        opened = testsupport::eventually([&] { return huxWindowCount() > before; }, 4s);
    }
    ASSERT_TRUE(opened) << "the menu opened";
    screenshot("desktop-no-tray-menu");
    xdotool({"key", "--delay", "60", "Up", "Return"});
    EXPECT_EQ(waitHuxExit(), 0);
}

// The compliance screen by keyboard alone: Tab moves the focus through the screen (each press
// shows), Return on the avatar opens the device-info and login window, and an account signs in
// there with typing, Tab and Return.
TEST_F(Desktop, ComplianceScreenByKeyboardAloneSignsIn) {
    testsupport::ClientApiServer server(root_ + "/server");
    ASSERT_GT(server.port(), 0);
    storeServers(server.port());
    // Account login only, no one-time code: the login tab opens on the account page.
    ASSERT_TRUE(archive::archiveRootObjectToFile(
        archive::Dictionary{{"pc_account_login", "1"}, {"qrcode_login", "0"}, {"double_factor_auth", "0"}},
        paths::machineSupportFolder() + "/userlogin.archive"));

    startHux();
    const std::optional<Window> main = mainWindow();
    ASSERT_TRUE(main) << logText();
    ASSERT_TRUE(testsupport::eventually([&] { return logged("main window shown"); }, 30s));
    xdotool({"windowactivate", "--sync", main->id});
    screenshot("desktop-compliance-start");
    EXPECT_FALSE(maximisable(*main)) << "the main window has no zoom";

    // Tab, each press shown, and Return until the avatar's window opens; the other buttons on the
    // way (page cells, 重新检测) do nothing that lasts.
    std::optional<Window> detail;
    const auto detailWindow = [&] {
        for (const Window& w : windows("Hux"))
            if (w.width == 500 && w.height == 334) detail = w;
        return detail.has_value();
    };
    for (int i = 0; i < 12 && !detail; ++i) {
        // On a loaded machine the window can be shown before it takes the keyboard: a Tab that
        // went nowhere is pressed again after the window is activated again.
        bool changed = false;
        for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
            xdotool({"windowactivate", "--sync", main->id});
            const QImage before = grab();
            xdotool({"key", "Tab"});
            changed = testsupport::eventually([&] { return grab() != before; }, 10s);
        }
        ASSERT_TRUE(changed) << "Tab " << i + 1 << " changed nothing on the screen";
        screenshot("desktop-compliance-tab-" + std::to_string(i + 1));
        xdotool({"key", "Return"});
        testsupport::eventually(detailWindow, 15s);
    }
    ASSERT_TRUE(detail) << "the device-info window (500x334) opened by keyboard";
    EXPECT_FALSE(maximisable(*detail)) << "the device-info window has no zoom";
    xdotool({"windowactivate", "--sync", detail->id});
    screenshot("desktop-compliance-detail-account-page");

    xdotool({"type", "--delay", "40", "alice"});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "40", "secret"});
    xdotool({"key", "Return"});
    const char* const login = "/api/public/clientlogin/account_login";
    ASSERT_TRUE(testsupport::eventually([&] { return server.lastBody(login).has_value(); }, 60s))
        << logText();
    EXPECT_EQ((*server.lastBody(login))["userid"], "alice");
    EXPECT_EQ((*server.lastBody(login))["password"], "secret");
    EXPECT_TRUE(testsupport::eventually(
        [&] { return logged("[ZemDetailWindow] RavAviza Account login state:0"); }, 60s))
        << logText();
    screenshot("desktop-compliance-signed-in");
}

// A minimised main window comes back when a second copy starts: the window manager shows it
// again, not iconic.
TEST_F(Desktop, ASecondStartBringsBackAMinimisedMainWindow) {
    startHux();
    const std::optional<Window> main = mainWindow();
    ASSERT_TRUE(main) << logText();
    const auto iconic = [&] {
        return tool({"/usr/bin/xprop", "-id", main->id, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") !=
               std::string::npos;
    };
    xdotool({"windowminimize", "--sync", main->id});
    ASSERT_TRUE(testsupport::eventually(iconic, 30s)) << "minimised";

    spawn::Options o;
    o.program = HUX_EXECUTABLE;
    o.argv = {HUX_EXECUTABLE, "-agent"};
    o.environment = environment();
    spawn::RunLimits limits;
    limits.deadline = 60s;
    spawn::run(o, limits);
    EXPECT_TRUE(testsupport::eventually([&] { return !iconic(); }, 30s))
        << "the main window is still minimised\n"
        << logText();
    EXPECT_TRUE(logged("activated by another copy"));
    screenshot("desktop-restored-after-second-start");
}

}  // namespace

}  // namespace ravaviza
