// The account pages (server, login and tools pages of the main window) on a real X desktop, by
// keyboard alone, in English and in Chinese: Tab reaches the server page's "Log In", Space opens
// the login form, an account signs in with typing, Tab and Return, and on the tools page Tab
// walks to a tool and Return opens it in the browser. Screenshots of each page are kept in
// <build>/ui-screenshots.
#include <gtest/gtest.h>

#include "tests/desktop/DesktopFixture.h"

namespace ravaviza {

namespace {

using namespace desktoptest;

const auto* kRoot = testsupport::tempRootEnvironment("hux-desktop-account");

class DesktopAccountPages : public Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        useAccountPages();
        // The browser is a stand-in that writes down what it was asked to open.
        opened_ = root_ + "/opened-urls";
        testsupport::writeFile(root_ + "/bin/xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_ + "'\n", 0755);
        path_ = root_ + "/bin:/usr/bin:/bin";
        ASSERT_NO_FATAL_FAILURE(storeWikiTool());
    }

    void signInAndOpenAToolByKeyboard(const std::string& shots) {
        testsupport::ClientApiServer server(root_ + "/server");
        ASSERT_GT(server.port(), 0);
        storeServers(server.port());

        const std::optional<Window> main = startAndActivateMain();
        ASSERT_TRUE(main) << logText();
        // 420 x 600, and the menu bar above the pages when there is no tray host.
        EXPECT_EQ(main->width, 420);
        EXPECT_GE(main->height, 600);
        EXPECT_FALSE(maximisable(*main)) << "the main window has no zoom";
        screenshot(shots + "-server-page");

        // The server page starts in the address field: Tab to the port, to "Configure Server" and
        // to "Log In", whose Space opens the login page with the account field focused.
        for (int i = 0; i < 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(
                pressShown(*main, "Tab", "Tab " + std::to_string(i + 1) + " on the server page"));
            screenshot(shots + "-server-page-tab-" + std::to_string(i + 1));
        }
        ASSERT_NO_FATAL_FAILURE(pressShown(*main, "space", "Space on \"Log In\""));
        screenshot(shots + "-login-page");

        ASSERT_TRUE(signInByTyping(server, "alice", "secret")) << "the typed account reached the server\n"
                                                               << logText();

        // Signed in, the tools page lists the tool: Tab to its row, Return opens it.
        bool openedByKeyboard = false;
        for (int i = 0; i < 6 && !openedByKeyboard; ++i) {
            ASSERT_NO_FATAL_FAILURE(
                pressShown(*main, "Tab", "Tab " + std::to_string(i + 1) + " on the tools page"));
            screenshot(shots + "-tools-page-tab-" + std::to_string(i + 1));
            xdotool({"key", "Return"});
            openedByKeyboard = testsupport::eventually(
                [&] {
                    return testsupport::readText(opened_).find("https://wiki.example.com/start") !=
                           std::string::npos;
                },
                5s);
        }
        EXPECT_TRUE(openedByKeyboard) << "Return on the tool's row opened it\n" << logText();
        screenshot(shots + "-tools-page");
    }

    std::string opened_;
};

TEST_F(DesktopAccountPages, SignInAndOpenAToolByKeyboardAloneInEnglish) {
    signInAndOpenAToolByKeyboard("desktop-account-en");
}

TEST_F(DesktopAccountPages, SignInAndOpenAToolByKeyboardAloneInChinese) {
    lang_ = "zh_CN.UTF-8";
    signInAndOpenAToolByKeyboard("desktop-account-zh");
}

}  // namespace

}  // namespace ravaviza
