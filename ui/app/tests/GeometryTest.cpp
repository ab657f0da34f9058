// Window and view sizes as the screens place them, against the sizes they are specified with: each
// has its size, nothing inside it sticks out past its edges, and its backdrop (where it has one)
// covers it whole, so no part is clipped and no strip of another colour shows.
#include <gtest/gtest.h>

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "platform/qt/QtMainQueue.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempRootEnvironment.h"
#include "ui/app/ZemMainWindow.h"
#include "ui/screens/compliance/ZemDetailCell.h"
#include "ui/screens/leftbar/ZemDetailWindow.h"
#include "ui/screens/leftbar/ZemMainLeftBar.h"
#include "ui/screens/main/HuxNavigationCellView.h"
#include "ui/screens/tools/ZemToolCell.h"
#include "ui/screens/tools/ZemTrustedAppWindow.h"

namespace ravaviza {

namespace {

const auto* kRoot = testsupport::tempRootEnvironment("hux-geometry");

// Owns what a case made; the widget to measure lies somewhere inside it.
struct Made {
    std::unique_ptr<QWidget> owner;
    QWidget* measured = nullptr;
};

struct Case {
    const char* name;
    std::function<Made()> make;
    int width;  // -1: not specified
    int height;
    const char* backdrop;  // object name of the child that paints the background, or null
};

Made own(QWidget* widget) {
    return Made{std::unique_ptr<QWidget>(widget), widget};
}

const Case kCases[] = {
    {"left bar in the compliance screen",
     [] {
         auto* window = new ZemMainWindow(ZemMainWindow::Flavour::Compliance);
         return Made{std::unique_ptr<QWidget>(window), window->findChild<ZemMainLeftBar*>()};
     },
     144, 600, "backgroundImgView"},
    {"left bar from its interface file",
     [] { return own(ZemMainLeftBar::initialWithNibName(QStringLiteral("ZemMainLeftBar"))); }, 144, 600,
     "backgroundImgView"},
    {"device-info window",
     [] { return own(ZemDetailWindow::initialWithNibName(QStringLiteral("ZemDetailWindow"))); }, 500, 334,
     nullptr},
    {"available-apps window",
     [] {
         return own(ZemTrustedAppWindow::initialWithNibName(QStringLiteral("ZemTrustedAppWindow")).release());
     },
     420, 375, "trustListView"},
    {"office-tool cell", [] { return own(new ZemToolCell()); }, 110, 110, nullptr},
    {"navigation row", [] { return own(new HuxNavigationCellView()); }, -1, 56, nullptr},
    {"compliance category row", [] { return own(new ZemDetailTabelSectionHeaderView()); }, -1, 39, nullptr},
    {"compliance item row", [] { return own(new ZemDetailCell()); }, -1, 53, nullptr},
};

TEST(Geometry, WindowsAndViewsHaveTheirSpecifiedSizes) {
    qttest::qtApp();
    QtMainQueue mainQueue;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Made made = c.make();
        QWidget* widget = made.measured;
        ASSERT_NE(widget, nullptr);
        if (c.width >= 0) {
            EXPECT_EQ(widget->width(), c.width);
        }
        EXPECT_EQ(widget->height(), c.height);
        EXPECT_LE(widget->minimumWidth(), widget->width());
        EXPECT_LE(widget->minimumHeight(), widget->height());
        const QRect bounds(QPoint(0, 0), widget->size());
        for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isWindow() || !child->isVisibleTo(widget)) continue;
            EXPECT_TRUE(bounds.contains(child->geometry()))
                << child->objectName().toStdString() << " lies outside, at " << child->x() << ","
                << child->y() << " " << child->width() << "x" << child->height();
        }
        if (c.backdrop) {
            auto* backdrop = widget->findChild<QWidget*>(QString::fromLatin1(c.backdrop));
            ASSERT_NE(backdrop, nullptr);
            EXPECT_EQ(backdrop->geometry(), bounds) << "the backdrop covers it";
        }
        if (std::string(c.name) == "left bar in the compliance screen")
            qttest::saveScreenshot(*widget->window(), "compliance-window-left-bar-144x600");
    }
}

}  // namespace

}  // namespace ravaviza
