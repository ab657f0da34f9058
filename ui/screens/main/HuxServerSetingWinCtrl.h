// The server sheet of the configure-server menu item: the same address entry as the main view's
// first page, without the ping. Invalid input leaves the sheet open without a word; a valid one
// writes the request (or, once the machine has a server list, has the administrator's servers
// command set it through pkexec) and ends the sheet with 1, Cancel with 0. A refused or failed
// change keeps the sheet open with a line saying so.
#pragma once

#include <memory>

#include "ui/screens/base/WindowController.h"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace Ui {
class HuxServerSetingWinCtrl;
}

namespace ravaviza {

class ZemTextField;

class HuxServerSetingWinCtrl : public WindowController {
    Q_OBJECT
  public:
    // Loads its window.
    explicit HuxServerSetingWinCtrl(QObject* parent = nullptr);
    ~HuxServerSetingWinCtrl() override;

    // Outlets.
    QAbstractButton* savebtn() const;
    ZemTextField* domainOrIPLab() const;
    ZemTextField* PortLab() const;
    QPushButton* okButton() const;
    QPushButton* cancelButton() const;
    QLabel* tipsLabel() const;

    void okButtonPush();
    void cancelButtonPush();
    // True when the text is digits only; an empty text and "0" pass.
    static bool isPureNumandCharacters(const QString& text);

  protected:
    QWidget* loadWindow() override;

  private:
    void showTip(const QString& text);

    std::unique_ptr<Ui::HuxServerSetingWinCtrl> ui_;
};

}  // namespace ravaviza
