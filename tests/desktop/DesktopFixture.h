// Hux on a real X desktop: Xvfb with a window manager (openbox), a notification daemon (dunst) on
// a private session bus, and an X tray host (trayer) where a test starts one; driven with
// xdotool, seen through screenshots of the whole X screen kept in <build>/ui-screenshots. Skips,
// saying which, when a tool of the desktop is missing. Each test program registers the temporary
// root (testsupport::tempRootEnvironment) that the fixture runs in.
#pragma once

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

namespace ravaviza::desktoptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const char* const kTools[] = {"/usr/bin/Xvfb",        "/usr/bin/openbox",  "/usr/bin/trayer",
                                     "/usr/bin/dunst",       "/usr/bin/xdotool",  "/usr/bin/xprop",
                                     "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"};

// The bundle version the app's Info.plist gives, as the about window shows it.
inline constexpr const char* kBundleVersion = "9.8.7.6";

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
        testsupport::writeFile(paths::uiAppBundle() + "/Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>NSMainNibFile</key><string>ZemMainViewController</string>"
                               "<key>CFBundleVersion</key><string>" +
                                   std::string(kBundleVersion) + "</string></dict></plist>\n");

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
                {"/usr/bin/Xvfb", display_, "-screen", "0", screenSize_, "-nolisten", "tcp", "-noreset"},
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
        ASSERT_TRUE(testsupport::eventually([&] { return testsupport::unixSocketAccepts(bus); }, 60s));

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
        std::vector<std::string> env{"DISPLAY=" + display_,    "DBUS_SESSION_BUS_ADDRESS=" + bus_,
                                     "RAVAVIZA_ROOT=" + root_, "HOME=/root",
                                     "PATH=" + path_,          "QT_QPA_PLATFORM=xcb",
                                     "LANG=" + lang_};
        // Qt exposes its widgets over the accessibility bus only when asked to or when a screen
        // reader says it runs.
        if (accessible_) env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
        if (scale_ != 1) env.push_back("QT_SCALE_FACTOR=" + std::to_string(scale_));
        return env;
    }
    // The accessibility bus of this desktop's session: its launcher takes the name org.a11y.Bus
    // on the session bus and starts the bus with its registry, where the app's widgets and the
    // test's reader meet. Skips when the launcher or the reader's bindings are missing.
    void startAccessibility() {
        if (::access(kBusLauncher, X_OK) != 0)
            GTEST_SKIP() << "no accessibility bus launcher: " << kBusLauncher;
        spawn::Options probe;
        probe.program = "/usr/bin/python3";
        probe.argv = {"/usr/bin/python3", "-c", "import gi; gi.require_version('Atspi', '2.0')"};
        spawn::RunLimits limits;
        limits.deadline = 20s;
        const spawn::RunResult bindings = spawn::run(probe, limits);
        if (!bindings.waitStatus || spawn::exitStatusFromWait(*bindings.waitStatus) != 0)
            GTEST_SKIP() << "no Atspi bindings for /usr/bin/python3";
        accessible_ = true;
        background({kBusLauncher, "--launch-immediately"}, "at-spi.log");
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return tool({"/usr/bin/dbus-send", "--session", "--print-reply",
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"})
                           .find("boolean true") != std::string::npos;
            },
            60s))
            << "the accessibility bus launcher took no name; its output:\n"
            << testsupport::readText(root_ + "/at-spi.log");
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
    // Starts the app and, once its main window is shown, activates it; the window, or none when
    // it never showed.
    std::optional<Window> startAndActivateMain() {
        startHux();
        std::optional<Window> main = mainWindow();
        if (!main || !testsupport::eventually([&] { return logged("main window shown"); }, 30s))
            return std::nullopt;
        xdotool({"windowactivate", "--sync", main->id});
        return main;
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

    // Presses a key with the window active until the screen shows a change, a few times at
    // most: on a loaded machine a window can be shown before it takes the keyboard.
    void pressShown(const Window& window, const std::string& key, const std::string& what) {
        bool changed = false;
        for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
            xdotool({"windowactivate", "--sync", window.id});
            const QImage before = grab();
            xdotool({"key", key});
            changed = testsupport::eventually([&] { return grab() != before; }, 10s);
        }
        ASSERT_TRUE(changed) << what << " (" << key << ") changed nothing on the screen";
    }

    // Types an account and its password into the focused account field, Tab between them, Return
    // to sign in; true once a new sign-in request carrying them reached the server. Each field's
    // earlier text (a refused sign-in leaves it) is selected first, so the typing replaces it.
    bool signInByTyping(testsupport::ClientApiServer& server, const std::string& account,
                        const std::string& password) {
        const char* const login = "/api/public/clientlogin/account_login";
        const size_t before = server.requests(login).size();
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "40", account});
        xdotool({"key", "Tab"});
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "40", password});
        xdotool({"key", "Return"});
        if (!testsupport::eventually([&] { return server.requests(login).size() > before; }, 60s))
            return false;
        EXPECT_EQ((*server.lastBody(login))["userid"], account);
        EXPECT_EQ((*server.lastBody(login))["password"], password);
        return true;
    }

    // The account pages rather than the compliance screen: no main interface file named.
    void useAccountPages() {
        testsupport::writeFile(paths::uiAppBundle() + "/Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>CFBundleVersion</key><string>" +
                                   std::string(kBundleVersion) + "</string></dict></plist>\n");
    }

    static constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

    std::string root_;
    std::string lang_ = "C.UTF-8";
    // Set before SetUp: the X screen's size, and the app's scale factor.
    std::string screenSize_ = "1024x700x24";
    int scale_ = 1;
    bool accessible_ = false;
    std::string path_ = "/usr/bin:/bin";
    pid_t server_ = -1;
    std::string display_;
    std::string bus_;
    std::vector<spawn::Child> children_;
    std::optional<spawn::Child> hux_;
    std::unique_ptr<QGuiApplication> screen_;
    testsupport::EnvGuard env_{{"HOME", "DISPLAY", "QT_QPA_PLATFORM"}};
};

inline void storeServers(int port) {
    ASSERT_TRUE(
        archive::archiveRootObjectToFile(archive::Array{archive::Array{"127.0.0.1", std::to_string(port)},
                                                        archive::Array{"127.0.0.1", std::to_string(port)},
                                                        archive::Array{"127.0.0.1", std::to_string(port)}},
                                         paths::serverConfigFile()));
}

// Account login only, no one-time code: the login tab opens on the account page.
inline void storeAccountLoginOnly() {
    ASSERT_TRUE(archive::archiveRootObjectToFile(
        archive::Dictionary{{"pc_account_login", "1"}, {"qrcode_login", "0"}, {"double_factor_auth", "0"}},
        paths::machineSupportFolder() + "/userlogin.archive"));
}

// One office tool, "Wiki", for the tools pages to list.
inline void storeWikiTool() {
    ASSERT_TRUE(archive::archiveRootObjectToFile(
        archive::Array{archive::Dictionary{{"appname", "Wiki"},
                                           {"app_serialnum", int64_t{1}},
                                           {"desturl", "https://wiki.example.com/start"}}},
        paths::machineSupportFolder() + "/appmgrlist.archive"));
}

// The app's check catalogue, and a minimum client version above this one: the installation
// check fails, with a help topic for its repair button.
inline void storeFailingClientCheck(const std::string& catalogue) {
    fs::create_directories(paths::uiAppResources());
    fs::copy_file(catalogue, paths::uiAppResources() + "/ZemCheck.plist",
                  fs::copy_options::overwrite_existing);
    // The screen reads the requirements from complianceInfo.archive, the checks from complianceInfo.
    for (const char* file : {"/complianceInfo.archive", "/complianceInfo"})
        ASSERT_TRUE(archive::archiveRootObjectToFile(
            archive::Dictionary{{"access", archive::Dictionary{{"ent_zem", "99.0"}}}},
            paths::machineSupportFolder() + file));
}

inline void storeSignedInAccount(int port) {
    storeServers(port);
    common::AccountModel record;
    record.userid = "u7";
    record.username = "Ada";
    record.setTicket("TK-1");
    record.loginType = 1;
    ASSERT_TRUE(record.save());
}

}  // namespace ravaviza::desktoptest
