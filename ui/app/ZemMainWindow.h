// The main window: a white window whose content is the main screen of the app's flavour,
// HuxMianViewCtrl or the compliance screen ZemMainViewController. Closing it only hides it; the
// app then lives on behind its status item.
#pragma once

#include <QMenuBar>
#include <QPointer>
#include <QSize>

#include "ui/screens/base/ZemBaseWindow.h"

class QAbstractButton;
class QMenu;

namespace ravaviza {

class HuxMianViewCtrl;

class ZemMainWindow : public ZemBaseWindow {
    Q_OBJECT
  public:
    enum class Flavour { Hux, Compliance };

    // The flavour the app bundle names: its Info.plist's "NSMainNibFile" is the interface file
    // of the main screen ("ZemMainViewController" for the compliance screen); Hux otherwise.
    static Flavour flavourFromBundle();

    explicit ZemMainWindow(Flavour flavour = Flavour::Hux, QWidget* parent = nullptr);
    ~ZemMainWindow() override;

    // The Hux flavour's content, null in the compliance flavour.
    HuxMianViewCtrl* contentViewController() const;
    // The content of either flavour.
    QWidget* contentView() const { return contentView_; }
    Flavour flavour() const { return flavour_; }
    bool isCloseWindow() const { return isCloseWindow_; }
    void setIsCloseWindow(bool value) { isCloseWindow_ = value; }
    QAbstractButton* tipCheckboxButton() const { return nullptr; }

    bool windowShouldClose() { return true; }

    // Where the app's menu goes when the desktop has no tray: a menu bar above the content, the
    // window growing by its height so the content keeps its size. Null takes the bar away.
    void setWindowMenu(QMenu* menu);
    QMenuBar* windowMenuBar() const { return menuBar_; }

  signals:
    void windowWillClose();

  protected:
    void handleTitleView() override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void loadContent();

    Flavour flavour_;
    QPointer<QWidget> contentView_;
    QPointer<HuxMianViewCtrl> content_;
    QPointer<QMenuBar> menuBar_;
    QSize contentSize_;
    bool isCloseWindow_ = false;
    bool shownOnce_ = false;
};

}  // namespace ravaviza
