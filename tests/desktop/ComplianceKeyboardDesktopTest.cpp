// The compliance screen (the 900x600 main window with the left bar) on a real X desktop, walked
// by keyboard alone in English and in Chinese sessions: once the window is activated, only keys
// and typing. Tab reaches each control, found by its name on the accessibility bus as a screen
// reader finds it, and Space or Return presses it: every left-bar page opens, 重新检测 runs the
// checks again, the overview's repair button and the failed check's 修复 lead to the details
// page and the help window, the avatar opens the device-info window, where an account signs in
// by typing, Tab and Return and Tab reaches every other control, and the signed-in tools page
// opens the trusted apps. Screenshots of each step go to
// <build>/ui-screenshots/desktop-compliance-keyboard-<lang>-*.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/desktop/AccessibleDesktop.h"

namespace ravaviza {

namespace {

using namespace desktoptest;

const auto* kRoot = testsupport::tempRootEnvironment("hux-desktop-compliance-keyboard");

struct Session {
    const char* name;  // in the screenshots' names
    const char* lang;  // the session's LANG
};

void PrintTo(const Session& s, std::ostream* os) {
    *os << s.lang;
}

// A page of the main window: the texts it shows, and a text only another page shows.
struct Page {
    std::string name;
    std::vector<std::string> texts;
    std::string elsewhere;
};
const Page kToolsPage{"tools page", {"您还未登录，暂无可用的工具..."}, "重新检测"};
const Page kOverviewPage{"overview page", {"重新检测", "轻度危险", "1个问题待修复"}, "Zem安装检测"};
const Page kDetailsPage{
    "details page", {"发现1个问题", "软件与域", "Zem安装检测", "客户端版本不能低于要求的版本"}, "重新检测"};
const Page kSignedInToolsPage{"signed-in tools page", {"User alice", "Wiki", "可用应用"}, "重新检测"};

class DesktopComplianceKeyboard : public AccessibleDesktop, public ::testing::WithParamInterface<Session> {
  protected:
    void SetUp() override {
        lang_ = GetParam().lang;
        AccessibleDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        shots_ = std::string("desktop-compliance-keyboard-") + GetParam().name;
        // Signed out, with a log of its own: an earlier session of this program signed in.
        fs::remove_all(root_ + "/root/Library");
        ASSERT_NO_FATAL_FAILURE(storeWikiTool());
        ASSERT_NO_FATAL_FAILURE(storeAccountLoginOnly());
        ASSERT_NO_FATAL_FAILURE(storeFailingClientCheck(HUX_CHECK_CATALOGUE));
    }

    // A screenshot of the step, numbered in the walk's order.
    void shot(std::string step) {
        std::replace(step.begin(), step.end(), ' ', '-');
        ++shotCount_;
        const std::string number = (shotCount_ < 10 ? "0" : "") + std::to_string(shotCount_);
        screenshot(shots_ + "-" + number + "-" + step);
    }

    // Tab to the control of this name and press it with the key.
    void press(const std::string& name, const std::string& key) {
        SCOPED_TRACE("pressing \"" + name + "\" with " + key);
        ASSERT_NO_FATAL_FAILURE(tabTo(name, "push button"));
        xdotool({"key", key});
    }

    // The main window shows the page: its texts, and not the other page's text.
    void expectPage(const Page& page) {
        std::string seen;
        const bool shown = testsupport::eventually(
            [&] {
                seen.clear();
                for (const AccessibleWindow& w : accessibleWindows()) {
                    if (w.width != 900) continue;
                    for (const auto& [text, widget] : w.texts()) seen += "\"" + text + "\" ";
                    return std::all_of(page.texts.begin(), page.texts.end(),
                                       [&](const std::string& t) { return w.shows(t); }) &&
                           !w.shows(page.elsewhere);
                }
                return false;
            },
            30s);
        shot(page.name);
        ASSERT_TRUE(shown) << "the " << page.name << " is not shown; the main window shows " << seen;
    }

    // The one shown X window of this size, once there is one.
    std::optional<Window> windowOfSize(int width, int height) const {
        std::optional<Window> found;
        testsupport::eventually(
            [&] {
                for (const Window& w : windows("Hux"))
                    if (w.width == width && w.height == height) found = w;
                return found.has_value();
            },
            30s);
        return found;
    }

    // The window in front closed as its title bar's close button does (openbox: Alt+F4), and the
    // main window active again.
    void closeFront(const Window& front, const Window& main) {
        xdotool({"key", "alt+F4"});
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                for (const Window& w : windows("Hux"))
                    if (w.id == front.id) return false;
                return true;
            },
            30s))
            << "the window in front did not close";
        xdotool({"windowactivate", "--sync", main.id});
    }

    // The control pressed opens a window of this size, which is then closed.
    void pressOpensWindow(const std::string& name, const std::string& key, int width, int height,
                          const std::string& step, const Window& main) {
        ASSERT_NO_FATAL_FAILURE(press(name, key));
        const std::optional<Window> opened = windowOfSize(width, height);
        shot(step);
        ASSERT_TRUE(opened) << name << " opened no window of " << width << "x" << height << "\n" << logText();
        ASSERT_NO_FATAL_FAILURE(closeFront(*opened, main));
    }

    size_t logCount(const std::string& line) const {
        const std::string all = logText();
        size_t count = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size()))
            ++count;
        return count;
    }

    std::string shots_;
    int shotCount_ = 0;
};

TEST_P(DesktopComplianceKeyboard, EveryPageAndButtonByKeyboardAlone) {
    testsupport::ClientApiServer server(root_ + "/server");
    ASSERT_GT(server.port(), 0);
    storeServers(server.port());

    const std::optional<Window> main = startAndActivateMain();
    ASSERT_TRUE(main) << logText();
    EXPECT_EQ(main->width, 900);
    EXPECT_GE(main->height, 600) << "600 and the menu bar above the screen when there is no tray host";
    shot("start");

    // The left bar's pages, each by its cell.
    ASSERT_NO_FATAL_FAILURE(press("办公工具", "space"));
    ASSERT_NO_FATAL_FAILURE(expectPage(kToolsPage));
    ASSERT_NO_FATAL_FAILURE(press("详情", "Return"));
    ASSERT_NO_FATAL_FAILURE(expectPage(kDetailsPage));
    ASSERT_NO_FATAL_FAILURE(press("总览", "space"));
    ASSERT_NO_FATAL_FAILURE(expectPage(kOverviewPage));

    // 重新检测 runs the checks again: the failed check's result comes once more.
    const std::string result = "[ZemMainViewController]change UI with level : 1";
    const size_t results = logCount(result);
    ASSERT_GT(results, 0u) << logText();
    ASSERT_NO_FATAL_FAILURE(press("重新检测", "space"));
    EXPECT_TRUE(testsupport::eventually([&] { return logCount(result) > results; }, 60s))
        << "重新检测 ran no check\n"
        << logText();
    ASSERT_NO_FATAL_FAILURE(expectPage(kOverviewPage));

    // The overview's repair button leads to the details page, the failed check's 修复 to the help
    // window at its topic.
    ASSERT_NO_FATAL_FAILURE(press("1个问题待修复", "Return"));
    ASSERT_NO_FATAL_FAILURE(expectPage(kDetailsPage));
    // Tab goes round the left bar from the top, then the page's button, each named (the round
    // starts where the keyboard is).
    std::vector<std::string> round;
    for (const Widget& w : tabRound()) round.push_back(w.name + " (" + w.role + ")");
    std::rotate(round.begin(), std::find(round.begin(), round.end(), "未登录 (push button)"), round.end());
    EXPECT_EQ(round,
              (std::vector<std::string>{"未登录 (push button)", "办公工具 (push button)",
                                        "总览 (push button)", "详情 (push button)", "修复 (push button)"}));
    ASSERT_NO_FATAL_FAILURE(pressOpensWindow("修复", "Return", 920, 600, "help-window", *main));

    // The avatar, named by the name beside it, opens the device-info window on its account page.
    ASSERT_NO_FATAL_FAILURE(press("未登录", "Return"));
    const std::optional<Window> detail = windowOfSize(500, 334);
    ASSERT_TRUE(detail) << "the avatar opened no device-info window of 500x334\n" << logText();
    xdotool({"windowactivate", "--sync", detail->id});
    shot("device-info-account-page");
    // Its two pages by their buttons, then the account field.
    ASSERT_NO_FATAL_FAILURE(press("设备信息", "Return"));
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            for (const AccessibleWindow& w : accessibleWindows())
                if (w.width == 500 && w.shows("设备名称") && w.shows("复制设备名称")) return true;
            return false;
        },
        30s))
        << "设备信息 did not show the device's information";
    shot("device-info-info-page");
    ASSERT_NO_FATAL_FAILURE(press("登录", "space"));
    ASSERT_NO_FATAL_FAILURE(tabTo("账号"));
    ASSERT_TRUE(signInByTyping(server, "alice", "secret")) << logText();
    std::vector<AccessibleWindow> seen;
    const bool signedIn = deviceInfoSignedIn(
        500, "alice(User alice)", "User alice",
        [&] {
            ASSERT_NO_FATAL_FAILURE(press("User alice", "Return"));
            if (const std::optional<Window> again = windowOfSize(500, 334))
                xdotool({"windowactivate", "--sync", again->id});
        },
        seen);
    if (!signedIn) shot("device-info-sign-in-not-shown");
    ASSERT_TRUE(signedIn) << "the device-info window does not show the signed-in account; the bus shows:"
                          << describe(seen) << "\n"
                          << logText();
    shot("device-info-signed-in");

    // Tab goes round the signed-in window's controls, each a named button.
    std::vector<Widget> passed;
    ASSERT_NO_FATAL_FAILURE(tabTo("退出登录", "push button", &passed));
    ASSERT_NO_FATAL_FAILURE(tabTo("设备信息", "push button", &passed));
    std::vector<std::string> names;
    for (const Widget& w : passed) {
        EXPECT_FALSE(w.role == "push button" && w.name.empty()) << "an unnamed button has the keyboard";
        names.push_back(w.name);
    }
    for (const char* control : {"设备信息", "复制设备名称", "复制系统版本", "复制IP地址", "复制MAC地址",
                                "复制设备类型", "复制客户端版本", "退出登录"})
        EXPECT_NE(std::find(names.begin(), names.end(), control), names.end())
            << "Tab never reached \"" << control << "\"";
    shot("device-info-tab-round");
    ASSERT_NO_FATAL_FAILURE(closeFront(*detail, *main));

    // Signed in, the tools page lists the tool and the trusted apps' button.
    ASSERT_NO_FATAL_FAILURE(press("办公工具", "space"));
    ASSERT_NO_FATAL_FAILURE(expectPage(kSignedInToolsPage));
    ASSERT_NO_FATAL_FAILURE(pressOpensWindow("可用应用", "Return", 420, 375, "trusted-apps-window", *main));

    // The tool is not installed on this machine: Return on it brings the prompt to install it,
    // whose only button Return presses.
    ASSERT_NO_FATAL_FAILURE(press("Wiki", "Return"));
    const std::string prompt = "未安装应用【Wiki】，请自行下载安装该软件";
    const auto prompted = [&] {
        for (const AccessibleWindow& w : accessibleWindows())
            if (w.shows(prompt)) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::eventually(prompted, 30s)) << "Return on the tool brought no prompt\n"
                                                        << logText();
    shot("tool-prompt");
    xdotool({"key", "Return"});
    EXPECT_TRUE(testsupport::eventually([&] { return !prompted(); }, 30s)) << "Return left the prompt open";
    shot("end");
}

INSTANTIATE_TEST_SUITE_P(Sessions, DesktopComplianceKeyboard,
                         ::testing::Values(Session{"en", "C.UTF-8"}, Session{"zh", "zh_CN.UTF-8"}),
                         [](const auto& info) {
                             return std::string(info.param.name == std::string("en") ? "English" : "Chinese");
                         });

}  // namespace

}  // namespace ravaviza
