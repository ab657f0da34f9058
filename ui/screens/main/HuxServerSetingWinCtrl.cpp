#include "HuxServerSetingWinCtrl.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "ServerAddressRequest.h"
#include "StringExtension.h"
#include "ui/screens/controls/Localizable.h"
#include "ui/screens/controls/ZemTextField.h"
#include "ui_HuxServerSetingWinCtrl.h"

namespace ravaviza {

HuxServerSetingWinCtrl::HuxServerSetingWinCtrl(QObject* parent) : WindowController(parent) {
    window();
}

HuxServerSetingWinCtrl::~HuxServerSetingWinCtrl() = default;

QWidget* HuxServerSetingWinCtrl::loadWindow() {
    auto* window = new QWidget(nullptr, Qt::Dialog);
    ui_ = std::make_unique<Ui::HuxServerSetingWinCtrl>();
    ui_->setupUi(window);
    Localizable::localizeTree(window);
    connect(ui_->okButton, &QPushButton::clicked, this, [this] { okButtonPush(); });
    connect(ui_->cancelButton, &QPushButton::clicked, this, [this] { cancelButtonPush(); });
    return window;
}

QAbstractButton* HuxServerSetingWinCtrl::savebtn() const {
    return ui_ ? ui_->savebtn : nullptr;
}
ZemTextField* HuxServerSetingWinCtrl::domainOrIPLab() const {
    return ui_ ? ui_->domainOrIPLab : nullptr;
}
ZemTextField* HuxServerSetingWinCtrl::PortLab() const {
    return ui_ ? ui_->PortLab : nullptr;
}
QPushButton* HuxServerSetingWinCtrl::okButton() const {
    return ui_ ? ui_->okButton : nullptr;
}
QPushButton* HuxServerSetingWinCtrl::cancelButton() const {
    return ui_ ? ui_->cancelButton : nullptr;
}
QLabel* HuxServerSetingWinCtrl::tipsLabel() const {
    return ui_ ? ui_->tipsLabel : nullptr;
}

void HuxServerSetingWinCtrl::showTip(const QString& text) {
    ui_->tipsLabel->setText(text);
    ui_->tipsLabel->setVisible(!text.isEmpty());
}

bool HuxServerSetingWinCtrl::isPureNumandCharacters(const QString& text) {
    return hux::isPureNumandCharacters(text, false);
}

void HuxServerSetingWinCtrl::okButtonPush() {
    const QString host = ui_->domainOrIPLab->text();
    const QString port = ui_->PortLab->text();
    if (!isPureNumandCharacters(port) || host.isEmpty() || !Extension::isValidatIP(host)) return;
    showTip(QString());
    if (hux::machineHasServerList()) {
        // The machine's list changes only with an administrator's consent; the sheet waits for it.
        ui_->okButton->setEnabled(false);
        QPointer<HuxServerSetingWinCtrl> self(this);
        hux::setServerListAsAdministrator(host, port, [self](hux::AdministratorOutcome outcome) {
            if (!self || !self->ui_) return;
            self->ui_->okButton->setEnabled(true);
            // Cancelled meanwhile: the sheet is gone, whatever the administrator decided.
            if (!self->isSheetShown()) return;
            if (outcome == hux::AdministratorOutcome::Set) {
                self->endSheet(1);
                return;
            }
            self->showTip(Localizable::localizedString(
                outcome == hux::AdministratorOutcome::Refused ? "AdministratorRefused" : "SaveServerFailed"));
        });
        return;
    }
    // A request that could not be written keeps the sheet open, as invalid input does.
    if (!hux::writeServerAddressRequest(host, port)) return;
    endSheet(1);
}

void HuxServerSetingWinCtrl::cancelButtonPush() {
    showTip(QString());
    endSheet(0);
}

}  // namespace ravaviza
