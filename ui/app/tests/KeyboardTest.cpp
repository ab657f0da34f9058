// The keyboard takes every action the pointer takes: Tab reaches the hover buttons, the left-bar
// cells and the navigation rows, and Enter or Space presses them, each doing what a click does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/archive/KeyedArchive.h"
#include "platform/paths/Paths.h"
#include "platform/qt/QtMainQueue.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempRootEnvironment.h"
#include "ui/app/ZemMainWindow.h"
#include "ui/screens/base/UrlOpener.h"
#include "ui/screens/compliance/ZemMainViewController.h"
#include "ui/screens/controls/ZemHoverButton.h"
#include "ui/screens/leftbar/ZemLeftBarLitstCell.h"
#include "ui/screens/leftbar/ZemMainLeftBar.h"
#include "ui/screens/login/HuxLoginStateViewCtrl.h"
#include "ui/screens/main/HuxNavigationCellView.h"
#include "ui/screens/main/HuxNavigationViewCtrl.h"

namespace ravaviza {

namespace {

const auto* kRoot = testsupport::tempRootEnvironment("hux-keyboard");

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override {
        qttest::qtApp();
        mainQueue_ = std::make_unique<QtMainQueue>();
    }
    void show(QWidget& window) {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Presses Tab until the widget has the focus; false when a round of the window never gets there.
    bool tabTo(QWidget& window, QWidget* target) {
        for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i) {
            QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
            QTest::keyClick(from, Qt::Key_Tab);
        }
        return QApplication::focusWidget() == target;
    }
    static void press(QWidget* target, Qt::Key key) { QTest::keyClick(target, key); }

    std::unique_ptr<QtMainQueue> mainQueue_;
};

TEST_F(Keyboard, LeftBarCellsTakeTabEnterAndSpace) {
    std::unique_ptr<ZemMainLeftBar> bar(ZemMainLeftBar::initialWithNibName(QStringLiteral("ZemMainLeftBar")));
    ASSERT_TRUE(bar);
    std::vector<long> tapped;
    bar->setTapBarItemBlock([&](long tag) { tapped.push_back(tag); });
    show(*bar);
    ASSERT_TRUE(tabTo(*bar, bar->detailBtn()));
    qttest::saveScreenshot(*bar, "left-bar-keyboard-focus");
    press(bar->detailBtn(), Qt::Key_Return);
    EXPECT_EQ(tapped, std::vector<long>{2});
    ASSERT_TRUE(tabTo(*bar, bar->toolButton()));
    press(bar->toolButton(), Qt::Key_Space);
    EXPECT_EQ(tapped, (std::vector<long>{2, 0}));
    ASSERT_TRUE(tabTo(*bar, bar->allBtn()));
    press(bar->allBtn(), Qt::Key_Enter);
    EXPECT_EQ(tapped, (std::vector<long>{2, 0, 1}));
}

TEST_F(Keyboard, NavigationRowsTakeTabAndEnter) {
    std::filesystem::create_directories(paths::machineSupportFolder());
    ASSERT_TRUE(archive::archiveRootObjectToFile(
        archive::Array{
            archive::Dictionary{
                {"appname", "Mail"}, {"app_serialnum", int64_t{1}}, {"desturl", "https://mail.example.com"}},
            archive::Dictionary{
                {"appname", "Wiki"}, {"app_serialnum", int64_t{2}}, {"desturl", "https://wiki.example.com"}}},
        paths::machineSupportFolder() + "/appmgrlist.archive"));
    std::vector<QUrl> opened;
    UrlOpener::setOpenFunction([&opened](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    {
        HuxNavigationViewCtrl navigation;
        ASSERT_TRUE(qttest::waitFor([&] { return navigation.cellAt(1) != nullptr; }));
        show(navigation);
        HuxNavigationCellView* wiki = navigation.cellAt(1);
        ASSERT_TRUE(tabTo(navigation, wiki->tapButton()));
        EXPECT_EQ(wiki->backgroundColor(), QColor::fromRgb(0xE5EBF4)) << "the focused row looks hovered";
        press(wiki->tapButton(), Qt::Key_Return);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://wiki.example.com")));
        ASSERT_TRUE(tabTo(navigation, navigation.cellAt(0)->tapButton()));
        EXPECT_NE(wiki->backgroundColor(), QColor::fromRgb(0xE5EBF4));
        press(navigation.cellAt(0)->tapButton(), Qt::Key_Space);
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_EQ(opened[1], QUrl(QStringLiteral("https://mail.example.com")));
    }
    UrlOpener::setOpenFunction({});
}

TEST_F(Keyboard, ForgotPasswordTakesTabAndEnter) {
    HuxLoginStateViewCtrl login;
    show(login);
    const int before = login.loginTypeTable()->currentIndex();
    ASSERT_TRUE(tabTo(login, login.getback_password()));
    press(login.getback_password(), Qt::Key_Return);
    EXPECT_NE(login.loginTypeTable()->currentIndex(), before) << "the retrieve page, as a click shows";
}

// The whole compliance screen in its window: its page views (tab views without tabs) must not
// hold the Tab chain, so Tab goes on to the buttons of the page and the left bar.
TEST_F(Keyboard, ComplianceWindowTakesTabAndSpace) {
    ZemMainWindow window(ZemMainWindow::Flavour::Compliance);
    auto* screen = qobject_cast<ZemMainViewController*>(window.contentView());
    ASSERT_TRUE(screen);
    auto* bar = window.findChild<ZemMainLeftBar*>();
    ASSERT_TRUE(bar);
    show(window);
    ASSERT_TRUE(tabTo(window, bar->userPhotoBtn())) << "the avatar";
    ASSERT_TRUE(tabTo(window, bar->allBtn()));
    press(bar->allBtn(), Qt::Key_Space);
    ASSERT_TRUE(qttest::waitFor([&] { return screen->mTabView()->currentIndex() == 1; })) << "the overview";
    ASSERT_TRUE(tabTo(window, screen->reCheckBtn())) << "重新检测";
    ASSERT_TRUE(tabTo(window, bar->detailBtn()));
    press(bar->detailBtn(), Qt::Key_Space);
    EXPECT_TRUE(qttest::waitFor([&] {
        return screen->mTabView()->currentIndex() == ZemMainViewController::kDetailsTab;
    })) << "the details page, as a click shows";
}

}  // namespace

}  // namespace ravaviza
