// Hux on a real X desktop: Xvfb with a window manager (openbox), an X tray host (trayer) and a
// notification daemon (dunst) on a private session bus, driven with xdotool. With the tray host
// the icon docks, its menu opens, Sign Out reaches the server and Quit ends the app, and the
// restart prompt reaches the notification daemon; without it the menu is in the main window's
// menu bar and acts from there. Screenshots of the real screen land in <build>/ui-screenshots.
// Skips, saying which, when a tool of the desktop is missing.
#include <gtest/gtest.h>

#include <functional>

#include "tests/desktop/DesktopFixture.h"

namespace ravaviza {

namespace {

using namespace desktoptest;

const auto* kRoot = testsupport::tempRootEnvironment("hux-desktop");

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

// A minimised main window comes back on a click on the tray icon and when a second copy starts:
// the window manager shows it again, not iconic.
TEST_F(Desktop, AMinimisedMainWindowComesBackOnATrayClickAndOnASecondStart) {
    const pid_t trayHost = background({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                                       "request", "--height", "32", "--SetDockType", "true"});
    ASSERT_GT(trayHost, 0);
    startHux();
    std::optional<Window> icon;
    ASSERT_TRUE(testsupport::eventually([&] { return (icon = trayIcon()).has_value(); }, 30s)) << logText();
    const auto clickIcon = [&] { xdotool({"mousemove", "--window", icon->id, "8", "8", "click", "1"}); };
    clickIcon();
    const std::optional<Window> main = mainWindow();
    ASSERT_TRUE(main) << "a click on the tray icon showed no main window\n" << logText();
    const auto iconic = [&] {
        return tool({"/usr/bin/xprop", "-id", main->id, "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") !=
               std::string::npos;
    };
    const auto secondStart = [&] {
        spawn::Options o;
        o.program = HUX_EXECUTABLE;
        o.argv = {HUX_EXECUTABLE, "-agent"};
        o.environment = environment();
        spawn::RunLimits limits;
        limits.deadline = 60s;
        spawn::run(o, limits);
    };
    const struct {
        const char* way;
        std::function<void()> bringBack;
    } ways[] = {{"tray-click", clickIcon}, {"second-start", secondStart}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        xdotool({"windowminimize", "--sync", main->id});
        ASSERT_TRUE(testsupport::eventually(iconic, 30s)) << "minimised";
        w.bringBack();
        EXPECT_TRUE(testsupport::eventually([&] { return !iconic(); }, 30s))
            << "the main window is still minimised\n"
            << logText();
        screenshot(std::string("desktop-restored-after-") + w.way);
    }
    EXPECT_TRUE(logged("activated by another copy"));
}

}  // namespace

}  // namespace ravaviza
