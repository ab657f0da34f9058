// The desktop with its accessibility bus: the app's shown windows and widgets as a screen reader
// reads them (accessible_windows.py), the widget that has the keyboard, Tab until a named widget
// has it, and a click at a widget's real place.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

#include "tests/desktop/DesktopFixture.h"

namespace ravaviza::desktoptest {

struct Widget {
    std::string role;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    std::string text;         // a field's content
    std::string description;  // where Qt puts a field's placeholder
    bool focused = false;
};

struct AccessibleWindow {
    std::string role;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<Widget> widgets;
    // The texts its widgets show: their names, a field's content and its placeholder.
    std::vector<std::pair<std::string, const Widget*>> texts() const {
        std::vector<std::pair<std::string, const Widget*>> all;
        for (const Widget& w : widgets)
            for (const std::string* t : {&w.name, &w.text, &w.description})
                if (!t->empty()) all.emplace_back(*t, &w);
        return all;
    }
    // Whether a shown widget holds this text whole.
    bool shows(const std::string& text) const {
        for (const auto& [shown, widget] : texts())
            if (shown == text) return true;
        return false;
    }
};

// What a look at the bus found, for a failure's message: each window's size and its texts.
inline std::string describe(const std::vector<AccessibleWindow>& windows) {
    std::string out = windows.empty() ? "no window on the accessibility bus" : "";
    for (const AccessibleWindow& w : windows) {
        out += "\n  " + std::to_string(w.width) + "x" + std::to_string(w.height) + " \"" + w.name + "\":";
        for (const auto& [text, widget] : w.texts()) out += " \"" + text + "\"";
    }
    return out;
}

class AccessibleDesktop : public Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(startAccessibility());
    }

    // After a sign-in from the device-info window (`width` points wide): true once that window
    // shows `signedIn`. The app's own ticket check, answering while the window shows, closes it
    // as a sign-in elsewhere does, and on a loaded machine that can come first: the main window
    // then shows the account's `name`, and `reopen` opens the device-info window again.
    // `seen` keeps the last look, for a failure's message.
    bool deviceInfoSignedIn(int width, const std::string& signedIn, const std::string& name,
                            const std::function<void()>& reopen, std::vector<AccessibleWindow>& seen) {
        bool closed = false;
        const auto shown = [&] {
            seen = accessibleWindows();
            bool open = false, named = false;
            for (const AccessibleWindow& w : seen) {
                if (w.width == width && w.shows(signedIn)) return true;
                open = open || w.width == width;
                named = named || w.shows(name);
            }
            closed = !open && named;
            return false;
        };
        if (testsupport::eventually([&] { return shown() || closed; }, 60s) && !closed) return true;
        if (!closed) return false;
        reopen();
        return !HasFatalFailure() && testsupport::eventually(shown, 60s);
    }

    // The app's shown windows as the accessibility bus has them; empty until the app is on it.
    std::vector<AccessibleWindow> accessibleWindows() const {
        const std::string out =
            tool({"/usr/bin/python3", ACCESSIBLE_WINDOWS_SCRIPT, std::to_string(hux_->pid)});
        std::vector<AccessibleWindow> windows;
        const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
        if (j.is_discarded() || !j.contains("windows")) return windows;
        for (const auto& w : j["windows"]) {
            AccessibleWindow window{w.value("role", ""),
                                    w.value("name", ""),
                                    w.value("x", 0),
                                    w.value("y", 0),
                                    w.value("width", 0),
                                    w.value("height", 0),
                                    {}};
            for (const auto& c : w["widgets"]) {
                Widget widget{c.value("role", ""), c.value("name", ""),        c.value("x", 0),
                              c.value("y", 0),     c.value("width", 0),        c.value("height", 0),
                              c.value("text", ""), c.value("description", ""), c.value("focused", false)};
                window.widgets.push_back(std::move(widget));
            }
            windows.push_back(std::move(window));
        }
        return windows;
    }

    // The shown widget of this role and name, once there is one.
    std::optional<Widget> findWidget(const std::string& role, const std::string& name) const {
        std::optional<Widget> found;
        testsupport::eventually(
            [&] {
                for (const AccessibleWindow& w : accessibleWindows())
                    for (const Widget& c : w.widgets)
                        if (c.role == role && c.name == name && c.width > 0) found = c;
                return found.has_value();
            },
            30s);
        return found;
    }

    // The bus has points, X has pixels.
    void clickAt(const Widget& w) {
        xdotool({"mousemove", "--sync", std::to_string((w.x + w.width / 2) * scale_),
                 std::to_string((w.y + w.height / 2) * scale_), "click", "1"});
    }

    // Tab until the widget named `name` (a field: with that placeholder; with `role` when one is
    // given) has the keyboard, a round
    // of the window's focus chain at most; the widgets the keyboard passed on the way, in order,
    // go to `passed`. After each Tab the keyboard is waited for where it went, not for a moment.
    void tabTo(const std::string& name, const std::string& role = {}, std::vector<Widget>* passed = nullptr) {
        const auto wanted = [&](const Widget& w) {
            return (w.name == name || w.description == name) && (role.empty() || w.role == role);
        };
        std::optional<Widget> last;
        std::string chain;
        for (int presses = 0; presses < 40; ++presses) {
            std::optional<Widget> now;
            testsupport::eventually(
                [&] {
                    now = focusedWidget();
                    return now && (wanted(*now) || !last || !sameWidget(*now, *last));
                },
                30s);
            ASSERT_TRUE(now && (!last || !sameWidget(*now, *last)))
                << (last ? "Tab did not move the keyboard from \"" + last->name + "\" (" + last->role + ")"
                         : "no widget has the keyboard");
            if (passed) passed->push_back(*now);
            chain += "\"" + now->name + "\" (" + now->role + ") ";
            if (wanted(*now)) return;
            last = now;
            xdotool({"key", "Tab"});
        }
        FAIL() << "Tab never brought the keyboard to \"" << name << "\"; it went to " << chain;
    }

    // The widgets Tab goes round in the active window, from the one that has the keyboard until
    // it comes back to that one (or 40 presses).
    std::vector<Widget> tabRound() {
        std::vector<Widget> round;
        std::optional<Widget> first;
        testsupport::eventually([&] { return (first = focusedWidget()).has_value(); }, 30s);
        if (!first) return round;
        round.push_back(*first);
        for (int presses = 0; presses < 40; ++presses) {
            const Widget before = round.back();
            xdotool({"key", "Tab"});
            std::optional<Widget> now;
            testsupport::eventually(
                [&] {
                    now = focusedWidget();
                    return now && !sameWidget(*now, before);
                },
                30s);
            if (!now || sameWidget(*now, before) || sameWidget(*now, *first)) break;
            round.push_back(*now);
        }
        return round;
    }
    static bool sameWidget(const Widget& a, const Widget& b) {
        return a.role == b.role && a.name == b.name && a.x == b.x && a.y == b.y && a.width == b.width &&
               a.height == b.height;
    }

    // The widget that has the keyboard, when one has it.
    std::optional<Widget> focusedWidget() const {
        for (const AccessibleWindow& w : accessibleWindows())
            for (const Widget& f : w.widgets)
                if (f.focused) return f;
        return std::nullopt;
    }
};

}  // namespace ravaviza::desktoptest
