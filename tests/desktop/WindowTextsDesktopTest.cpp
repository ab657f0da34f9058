// Every window the two main screens show, on a real X desktop, in English and in Chinese, at
// scale 1 and 2: its size as the X server has it, and its texts as the desktop's accessibility
// bus reads them from the app's widgets. One table gives each window its size in points and its
// texts, either a key of the app's string tables (looked up in the session's language, so the
// English texts come from the app's own table) or a fixed text. A text is a fault when no shown
// widget holds it whole: missing, cut to an ellipsis, or outside its window. In the Chinese
// session an English text of the table is a fault wherever it shows. What each window held is
// kept as JSON beside the screenshots in <build>/ui-screenshots.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "tests/desktop/AccessibleDesktop.h"

namespace ravaviza {

namespace {

using namespace desktoptest;

const auto* kRoot = testsupport::tempRootEnvironment("hux-desktop-texts");

// One language's string table, from the app's "key" = "value"; lines.
std::map<std::string, std::string> stringTable(const std::string& language) {
    std::map<std::string, std::string> table;
    const std::string text =
        testsupport::readText(std::string(HUX_STRINGS_DIR) + "/" + language + ".lproj/Localizable.strings");
    static const std::regex entry(R"re(^\s*"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;)re");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, entry)) table[m[1]] = m[2];
    }
    return table;
}

// A page of the app's resources that a window shows whole: the about window's agreement, or
// the help page.
enum class Page { None, Agreement, Help };

// The heading that opens a page in a language, from the app's resource.
std::string pageHeading(Page page, const std::string& language) {
    const bool english = language == "en";
    const std::string file = page == Page::Agreement
                                 ? std::string("/Agreement_") + (english ? "English" : "Chinese") + ".html"
                                 : std::string(english ? "" : "/" + language + ".lproj") + "/mac-help.html";
    const std::string html = testsupport::readText(std::string(HUX_AGREEMENT_DIR) + file);
    static const std::regex heading("<h[1-3]>([^<]*)</h[1-3]>");
    std::smatch m;
    return std::regex_search(html, m, heading) ? m[1].str() : std::string();
}

// A text of a window: a key of the string tables followed by a suffix, a text shown in every
// language, or a page's heading, which opens a longer text.
struct Text {
    std::string key;
    std::string fixed;
    std::string suffix;
    Page page = Page::None;
};
Text key(std::string k, std::string suffix = {}) {
    return {std::move(k), {}, std::move(suffix)};
}
Text fixed(std::string f) {
    return {{}, std::move(f), {}};
}
const Text kAgreement{{}, {}, {}, Page::Agreement};
const Text kHelpPage{{}, {}, {}, Page::Help};

enum class Screen { AccountPages, Compliance };
// What brings a row's window up: nothing (the app's start, or a window the step before changed),
// a click on the row's target, a click on the left bar's avatar, a sign-in from the row's target
// field, closing the window in front through the window manager, or the row's target in the
// main window's menu (no tray on this desktop: the menu is in the window's menu bar), or the
// row's keys typed after a click on its target, or a click on the repair button of the check
// row showing the target.
enum class Step { Look, Click, ClickAvatar, SignIn, CloseFront, Menu, Keys, ClickRepair };

// How a window goes once it has been compared: it stays, or the row's key, pressed after Tab
// has brought the keyboard to the widget showing `focus` (when one is named), closes it.
struct Leave {
    Text focus;
    std::string key;
};
const Leave kStays{};
Leave byKey(std::string key, Text focus = {}) {
    return {std::move(focus), std::move(key)};
}

struct WindowRow {
    Screen screen;
    Step step;    // what brings the window up, after the rows before it
    Text target;  // the widget the step clicks
    std::string name;
    int width;  // in points, as the accessibility bus has them; X has them times the scale
    int height;
    std::vector<Text> texts;
    Leave leave = kStays;
    // For Step::Keys: keys pressed in turn, or with "type:" a text typed.
    std::vector<std::string> keys = {};
};

// clang-format off
const std::vector<WindowRow> kWindows = {
    {Screen::AccountPages, Step::Look, {}, "server page", 420, 600,
     {key("Server"), key("Server address or domain name"), key("Port"), key("ConfigureServer"), key("Login")}},
    {Screen::AccountPages, Step::Click, key("Login"), "login page", 420, 600,
     {key("Account"), key("Password"), key("Login"), key("Forgot password?")}},
    // Signing in with empty fields, then a sign-in the server refuses: a warning with one
    // button, which Return presses.
    {Screen::AccountPages, Step::Click, key("Login"), "message box empty account", 420, 210,
     {key("Warnning"), key("AccountNotEmpty"), key("Confirm")}, byKey("Return")},
    {Screen::AccountPages, Step::SignIn, key("Account"), "message box refused sign-in", 420, 210,
     {key("Warnning"), key("AccountOrPwdError"), key("Confirm")}, byKey("Return")},
    {Screen::AccountPages, Step::SignIn, key("Account"), "tools page", 420, 600,
     {key("HuxSuccess"), fixed("Wiki")}},
    {Screen::AccountPages, Step::Menu, key("AboutHux"), "about window", 520, 460,
     {key("Version", std::string(" ") + kBundleVersion), kAgreement, key("Confirm")}, byKey("alt+F4")},
    {Screen::AccountPages, Step::Menu, key("Help"), "help window", 920, 600, {kHelpPage}, byKey("alt+F4")},
    {Screen::AccountPages, Step::Menu, key("ExportLog"), "export-log sheet", 440, 160,
     {key("ExportLog"), key("ExportLogFolder"), key("Cancel"), key("Export")}, byKey("space", key("Cancel"))},
    {Screen::AccountPages, Step::Menu, key("ModifyPassword"), "change-password sheet", 400, 310,
     {key("Change Password"), key("Old password"), key("New password"), key("Confirm new password"),
      key("Cancel"), key("Confirm")}},
    // By keyboard: the new-password field shows the password rule, the confirm field the rule that
    // both must agree.
    {Screen::AccountPages, Step::Keys, key("Old password"), "change-password sheet new password", 400, 310,
     {key("Change Password"), key("PwdRuleTips")}, kStays, {"type:Old-pass1", "Tab"}},
    {Screen::AccountPages, Step::Keys, {}, "change-password sheet confirm", 400, 310,
     {key("Change Password"), key("PwdInconsistent")}, byKey("space", key("Cancel")), {"type:New-pass1", "Tab"}},
    {Screen::AccountPages, Step::Menu, key("ConfigureServer"), "server sheet", 380, 240,
     {key("Save the server"), key("Server address or domain name"), key("Port"), key("Cancel"), key("OK")},
     byKey("space", key("Cancel"))},
    {Screen::Compliance, Step::Look, {}, "compliance screen", 900, 600,
     {fixed("未登录"), fixed("办公工具"), fixed("您还未登录，暂无可用的工具...")}},
    {Screen::Compliance, Step::ClickAvatar, {}, "device-info window", 500, 334,
     {fixed("未登录"), fixed("账号登录"), fixed("账号"), fixed("密码")}},
    {Screen::Compliance, Step::SignIn, fixed("账号"), "device-info window signed in", 500, 334,
     {fixed("alice(User alice)")}},
    {Screen::Compliance, Step::CloseFront, {}, "compliance screen signed in", 900, 600,
     {fixed("User alice"), fixed("办公工具"), fixed("Wiki"), fixed("可用应用")}},
    {Screen::Compliance, Step::Click, fixed("可用应用"), "trusted-apps window", 420, 375,
     {key("Trusted apps")}, byKey("alt+F4")},
    // The client's version is below the required one: a failed item with a help topic, whose
    // repair button opens the help window.
    {Screen::Compliance, Step::Click, fixed("详情"), "details page", 900, 600,
     {fixed("发现1个问题"), fixed("软件与域"), fixed("Zem安装检测"), fixed("客户端版本不能低于要求的版本")}},
    {Screen::Compliance, Step::ClickRepair, fixed("Zem安装检测"), "help window at a topic", 920, 600,
     {kHelpPage}, byKey("alt+F4")},
};
// clang-format on

struct Variant {
    const char* language;  // the string table's
    const char* lang;      // the session's LANG
    int scale;
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.language << " at scale " << v.scale;
}

class DesktopWindowTexts : public AccessibleDesktop, public ::testing::WithParamInterface<Variant> {
  protected:
    void SetUp() override {
        scale_ = GetParam().scale;
        lang_ = GetParam().lang;
        // Room for the compliance screen at scale 2.
        if (scale_ > 1) screenSize_ = "2000x1500x24";
        AccessibleDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        table_ = stringTable(GetParam().language);
        english_ = stringTable("en");
        ASSERT_FALSE(table_.empty()) << "no string table for " << GetParam().language;
        shots_ = std::string("desktop-texts-") + GetParam().language + "-" + std::to_string(scale_) + "x";
    }

    std::string expected(const Text& t) const {
        if (t.page != Page::None) return pageHeading(t.page, GetParam().language);
        if (t.key.empty()) return t.fixed;
        const auto it = table_.find(t.key);
        EXPECT_NE(it, table_.end()) << "no key \"" << t.key << "\" in the " << GetParam().language
                                    << " table";
        return (it == table_.end() ? t.key : it->second) + t.suffix;
    }
    // Whether a shown text is the wanted one: the same, or for a page its first line.
    static bool shows(const std::string& shown, const Text& t, const std::string& want) {
        return t.page != Page::None ? shown.starts_with(want + "\n") : shown == want;
    }

    // The accessible window of the row's width in points that shows every text of the row, or
    // else the last one of that width the bus has. A message box is as wide as the account
    // pages, so the texts tell them apart.
    std::optional<AccessibleWindow> findWindow(const WindowRow& row) {
        std::optional<AccessibleWindow> found;
        seen_.clear();
        for (AccessibleWindow& w : accessibleWindows()) {
            seen_ += std::to_string(w.width) + "x" + std::to_string(w.height) + " ";
            if (w.width != row.width) continue;
            const bool all = holdsAll(w, row);
            found = std::move(w);
            if (all) break;
        }
        return found;
    }
    bool holdsAll(const AccessibleWindow& w, const WindowRow& row) const {
        for (const Text& t : row.texts)
            if (!holds(w, t, expected(t))) return false;
        return true;
    }
    static bool holds(const AccessibleWindow& w, const Text& t, const std::string& want) {
        for (const auto& [shown, widget] : w.texts())
            if (shows(shown, t, want)) return true;
        return false;
    }

    // Compares one window against its row: the X window's size, each text whole, shown and inside
    // the window, and no English text of the table in a Chinese session. A window is compared
    // once it has settled: on a loaded machine its texts, size and layout can come in steps, so
    // the faults reported are those of the last look within the wait.
    void compare(const WindowRow& row) {
        SCOPED_TRACE(row.name + " (" + GetParam().language + ", scale " + std::to_string(scale_) + ")");
        std::optional<AccessibleWindow> window;
        std::vector<std::string> faults;
        testsupport::eventually(
            [&] {
                window = findWindow(row);
                faults = this->faults(row, window, rowWindow_);
                return faults.empty();
            },
            60s, 100ms);
        screenshot(shots_ + "-" + row.name);
        if (window) keep(row, *window);
        for (const std::string& fault : faults) ADD_FAILURE() << fault;
    }
    // The faults of one look; `sized` is set to the X window of the row's size, if any.
    std::vector<std::string> faults(const WindowRow& row, const std::optional<AccessibleWindow>& window,
                                    std::optional<Window>& sized) const {
        sized.reset();
        if (!window) return {"no window " + std::to_string(row.width) + " points wide; the bus has " + seen_};
        std::vector<std::string> out;
        auto fault = [&out](const auto&... parts) {
            std::ostringstream text;
            (text << ... << parts);
            out.push_back(text.str());
        };

        // The X window: the row's size and a menu bar's height where the window has one (no tray
        // on this desktop), in points as the bus has them, times the scale.
        int menuBar = 0;
        for (const Widget& w : window->widgets)
            if (w.role == "menu bar") menuBar = w.height * scale_;
        for (const Window& x : windows("Hux"))
            if (x.width == row.width * scale_ && x.height == row.height * scale_ + menuBar) sized = x;
        if (!sized)
            fault("no X window of ", row.width * scale_, "x", row.height * scale_ + menuBar,
                  "; shown: ", describe(windows("Hux")));
        // Every window keeps its size: the window manager offers no zoom.
        else if (maximisable(*sized))
            out.push_back("the window can be maximised");

        for (const Text& t : row.texts) {
            const std::string want = expected(t);
            const Widget* whole = nullptr;
            std::string near;
            for (const auto& [shown, widget] : window->texts()) {
                if (shows(shown, t, want))
                    whole = widget;
                else if (cutFrom(shown, want))
                    near = shown;
            }
            if (!whole) {
                fault("\"", want, "\" is not shown",
                      (near.empty() ? std::string() : ", cut off as \"" + near + "\""));
                continue;
            }
            if (whole->width <= 0 || whole->height <= 0) fault("\"", want, "\" has no room");
            if (!(whole->x >= window->x && whole->y >= window->y &&
                  whole->x + whole->width <= window->x + window->width &&
                  whole->y + whole->height <= window->y + window->height))
                fault("\"", want, "\" lies outside its window: widget ", whole->x, ",", whole->y, " ",
                      whole->width, "x", whole->height, ", window ", window->x, ",", window->y, " ",
                      window->width, "x", window->height);
        }
        // Nothing shown is cut to an ellipsis, unless the whole text ends in one.
        for (const auto& [shown, widget] : window->texts())
            if (shown.ends_with("…") && !wholeText(shown)) fault("\"", shown, "\" is cut off");
        if (std::string(GetParam().language) != "en") {
            for (const auto& [k, english] : english_) {
                const auto local = table_.find(k);
                if (local == table_.end() || local->second == english) continue;
                if (holds(*window, fixed(english), english))
                    fault("the English \"", english, "\" in a Chinese session");
            }
            for (const Text& page : {kAgreement, kHelpPage})
                if (holds(*window, page, pageHeading(page.page, "en")))
                    fault("the English page \"", pageHeading(page.page, "en"), "\" in a Chinese session");
        }
        return out;
    }
    bool wholeText(const std::string& shown) const {
        for (const auto* table : {&table_, &english_})
            for (const auto& [k, v] : *table)
                if (v == shown) return true;
        return false;
    }
    // Whether a shown text is the wanted one cut short with an ellipsis.
    static bool cutFrom(const std::string& shown, const std::string& want) {
        for (const std::string dots : {"…", "..."}) {
            if (shown.size() <= dots.size() ||
                shown.compare(shown.size() - dots.size(), dots.size(), dots) != 0)
                continue;
            const std::string head = shown.substr(0, shown.size() - dots.size());
            if (want.size() > head.size() && want.compare(0, head.size(), head) == 0) return true;
        }
        return false;
    }
    static std::string describe(const std::vector<Window>& shown) {
        std::string all;
        for (const Window& w : shown) all += std::to_string(w.width) + "x" + std::to_string(w.height) + " ";
        return all;
    }
    void keep(const WindowRow& row, const AccessibleWindow& window) const {
        nlohmann::json widgets = nlohmann::json::array();
        for (const Widget& w : window.widgets)
            widgets.push_back({{"role", w.role},
                               {"name", w.name},
                               {"text", w.text},
                               {"description", w.description},
                               {"focused", w.focused},
                               {"x", w.x},
                               {"y", w.y},
                               {"width", w.width},
                               {"height", w.height}});
        const fs::path dir = fs::path(RAVAVIZA_TEST_BINARY_DIR) / "ui-screenshots";
        fs::create_directories(dir);
        std::ofstream(dir / (shots_ + "-" + row.name + ".json"))
            << nlohmann::json{{"width", window.width}, {"height", window.height}, {"widgets", widgets}}.dump(
                   1);
    }

    // The centre of the shown widget with this text, clicked.
    void click(const std::string& text, const std::string& role = {}) {
        std::optional<Widget> target;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                for (const AccessibleWindow& w : accessibleWindows())
                    for (const auto& [shown, widget] : w.texts())
                        if (shown == text && widget->width > 0 && (role.empty() || widget->role == role))
                            target = *widget;
                return target.has_value();
            },
            60s))
            << "no widget \"" << text << "\" to click";
        clickAt(*target);
    }
    // The left bar's avatar: the first button of the main window, a picture without a text.
    void clickAvatar() {
        std::optional<Widget> avatar;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                for (const AccessibleWindow& w : accessibleWindows())
                    for (const Widget& c : w.widgets)
                        if (!avatar && c.role == "push button" && c.width > 0) avatar = c;
                return avatar.has_value();
            },
            60s))
            << "no avatar button";
        clickAt(*avatar);
    }

    // The active window closed as its title bar's close button does (openbox: Alt+F4), once it
    // is gone.
    void closeFront() {
        const std::string front = tool({"/usr/bin/xdotool", "getactivewindow"});
        ASSERT_FALSE(front.empty()) << "no active window";
        const size_t before = huxWindowCount();
        xdotool({"key", "alt+F4"});
        ASSERT_TRUE(testsupport::eventually([&] { return huxWindowCount() < before; }, 60s))
            << "the window in front did not close";
    }

    // The row's window closed by its key, once no window shows the row's texts.
    void leave(const WindowRow& row) {
        if (row.leave.key.empty()) return;
        // The keys go to the row's window: on a loaded machine a window can be shown before the
        // window manager has given it the keyboard, and Alt+F4 would close the one behind it.
        if (rowWindow_) xdotool({"windowactivate", "--sync", rowWindow_->id});
        if (!row.leave.focus.key.empty() || !row.leave.focus.fixed.empty()) {
            ASSERT_NO_FATAL_FAILURE(tabTo(expected(row.leave.focus)));
        }
        xdotool({"key", row.leave.key});
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                for (const AccessibleWindow& w : accessibleWindows())
                    if (w.width == row.width && holdsAll(w, row)) return false;
                return true;
            },
            60s))
            << row.name << " is still shown after " << row.leave.key;
    }
    void pressKeys(const std::vector<std::string>& keys) {
        for (const std::string& k : keys) {
            if (k.starts_with("type:"))
                xdotool({"type", "--delay", "40", k.substr(5)});
            else
                xdotool({"key", k});
        }
    }

    // The repair button of the failed check row showing this title, clicked where it lies.
    void clickRepair(const std::string& title) {
        ASSERT_TRUE(findWidget("label", title)) << "no check row \"" << title << "\"";
        const std::optional<Widget> repair = findWidget("push button", "修复");
        ASSERT_TRUE(repair) << "no repair button on the bus";
        clickAt(*repair);
    }

    void walk(Screen screen, testsupport::ClientApiServer& server) {
        startHux();
        ASSERT_TRUE(mainWindow()) << logText();
        for (const WindowRow& row : kWindows) {
            if (row.screen != screen) continue;
            switch (row.step) {
                case Step::Look:
                    break;
                case Step::Click:
                    ASSERT_NO_FATAL_FAILURE(click(expected(row.target)));
                    break;
                case Step::Menu:
                    ASSERT_NO_FATAL_FAILURE(click("Hux", "menu item"));
                    ASSERT_NO_FATAL_FAILURE(click(expected(row.target)));
                    break;
                case Step::CloseFront:
                    ASSERT_NO_FATAL_FAILURE(closeFront());
                    break;
                case Step::SignIn:
                    ASSERT_NO_FATAL_FAILURE(click(expected(row.target)));
                    ASSERT_TRUE(signInByTyping(server, "alice", "secret")) << logText();
                    if (row.screen == Screen::Compliance) {
                        std::vector<AccessibleWindow> seen;
                        ASSERT_TRUE(deviceInfoSignedIn(
                            row.width, "alice(User alice)", "User alice", [&] { clickAvatar(); }, seen))
                            << "the device-info window does not show the signed-in account; the bus shows:"
                            << desktoptest::describe(seen);
                    }
                    break;
                case Step::ClickAvatar:
                    ASSERT_NO_FATAL_FAILURE(clickAvatar());
                    break;
                case Step::ClickRepair:
                    ASSERT_NO_FATAL_FAILURE(clickRepair(expected(row.target)));
                    break;
                case Step::Keys:
                    if (!row.target.key.empty() || !row.target.fixed.empty()) {
                        ASSERT_NO_FATAL_FAILURE(click(expected(row.target)));
                    }
                    pressKeys(row.keys);
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(compare(row));
            ASSERT_NO_FATAL_FAILURE(leave(row));
        }
    }

    std::map<std::string, std::string> table_;
    std::map<std::string, std::string> english_;
    std::string shots_;
    std::string seen_;                 // the sizes of the windows the last look found
    std::optional<Window> rowWindow_;  // the X window of the row last compared
};

TEST_P(DesktopWindowTexts, AccountPages) {
    useAccountPages();
    testsupport::writeFile(root_ + "/bin/xdg-open", "#!/bin/sh\nexit 0\n", 0755);
    path_ = root_ + "/bin:/usr/bin:/bin";
    ASSERT_NO_FATAL_FAILURE(storeWikiTool());
    testsupport::ClientApiServer server(root_ + "/server");
    ASSERT_GT(server.port(), 0);
    storeServers(server.port());
    // The first sign-in is refused for a wrong password.
    server.script({{"/api/public/clientlogin/account_login",
                    {{{"json", {{"ret", 1}, {"errorcode", 6}, {"msg", "wrong password"}}}}}}});
    walk(Screen::AccountPages, server);
}

TEST_P(DesktopWindowTexts, ComplianceScreen) {
    ASSERT_NO_FATAL_FAILURE(storeWikiTool());
    testsupport::ClientApiServer server(root_ + "/server");
    ASSERT_GT(server.port(), 0);
    storeServers(server.port());
    ASSERT_NO_FATAL_FAILURE(storeAccountLoginOnly());
    ASSERT_NO_FATAL_FAILURE(storeFailingClientCheck(HUX_CHECK_CATALOGUE));
    walk(Screen::Compliance, server);
}

INSTANTIATE_TEST_SUITE_P(Sessions, DesktopWindowTexts,
                         ::testing::Values(Variant{"en", "C.UTF-8", 1}, Variant{"zh-Hans", "zh_CN.UTF-8", 1},
                                           Variant{"en", "C.UTF-8", 2}, Variant{"zh-Hans", "zh_CN.UTF-8", 2}),
                         [](const auto& info) {
                             return std::string(info.param.language == std::string("en") ? "English"
                                                                                         : "Chinese") +
                                    "Scale" + std::to_string(info.param.scale);
                         });

}  // namespace

}  // namespace ravaviza
