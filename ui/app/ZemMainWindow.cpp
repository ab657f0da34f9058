#include "ZemMainWindow.h"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

#include "common/logger/LogWriter.h"
#include "platform/archive/Plist.h"
#include "platform/paths/Paths.h"
#include "ui/screens/compliance/ZemMainViewController.h"
#include "ui/screens/main/HuxMianViewCtrl.h"

namespace ravaviza {

namespace {
constexpr common::LogWriter logLine{common::processLog};
}  // namespace

ZemMainWindow::Flavour ZemMainWindow::flavourFromBundle() {
    auto info = archive::readPlistFile(paths::uiAppBundle() + "/Contents/Info.plist", 1u << 20);
    const archive::Value* nib = info ? info->find("NSMainNibFile") : nullptr;
    const std::string* name = nib ? nib->string() : nullptr;
    return name && *name == "ZemMainViewController" ? Flavour::Compliance : Flavour::Hux;
}

ZemMainWindow::ZemMainWindow(Flavour flavour, QWidget* parent) : ZemBaseWindow(parent), flavour_(flavour) {
    loadContent();
}

ZemMainWindow::~ZemMainWindow() = default;

HuxMianViewCtrl* ZemMainWindow::contentViewController() const {
    return content_;
}

void ZemMainWindow::loadContent() {
    if (flavour_ == Flavour::Compliance) {
        contentView_ = new ZemMainViewController(this);
    } else {
        content_ = new HuxMianViewCtrl(this);
        contentView_ = content_.data();
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(contentView_);
    contentSize_ = contentView_->size();
    // The content's size, fixed: no zoom, no stretching.
    setFixedSize(contentSize_);
}

void ZemMainWindow::setWindowMenu(QMenu* menu) {
    if (!menu) {
        if (menuBar_ && menuBar_->isVisibleTo(this)) {
            menuBar_->hide();
            setFixedSize(contentSize_);
        }
        return;
    }
    if (!menuBar_) {
        menuBar_ = new QMenuBar(this);
        menuBar_->setObjectName(QStringLiteral("windowMenuBar"));
        layout()->setMenuBar(menuBar_);
    }
    if (!menuBar_->actions().contains(menu->menuAction())) {
        menuBar_->clear();
        menuBar_->addMenu(menu);
    }
    if (!menuBar_->isVisibleTo(this)) {
        menuBar_->show();
        setFixedSize(contentSize_.width(), contentSize_.height() + menuBar_->sizeHint().height());
    }
}

void ZemMainWindow::showEvent(QShowEvent* event) {
    ZemBaseWindow::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    logLine("main window shown");
}

void ZemMainWindow::handleTitleView() {
    // Minimise stays, zoom goes.
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}

void ZemMainWindow::closeEvent(QCloseEvent* event) {
    if (!windowShouldClose()) {
        event->ignore();
        return;
    }
    emit windowWillClose();
    ZemBaseWindow::closeEvent(event);
}

}  // namespace ravaviza
