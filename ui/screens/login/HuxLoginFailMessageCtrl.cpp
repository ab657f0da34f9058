#include "HuxLoginFailMessageCtrl.h"

#include "ui/screens/controls/ColorRGB.h"
#include "ui/screens/controls/Localizable.h"
#include "ui_HuxLoginFailMessageCtrl.h"

namespace ravaviza {

HuxLoginFailMessageCtrl::HuxLoginFailMessageCtrl(QObject* parent) : WindowController(parent) {}

HuxLoginFailMessageCtrl::~HuxLoginFailMessageCtrl() = default;

ZemHoverButton* HuxLoginFailMessageCtrl::findpwd_btn() const {
    return ui_ ? ui_->findpwd_btn : nullptr;
}

QWidget* HuxLoginFailMessageCtrl::loadWindow() {
    auto* window = new QWidget(nullptr, Qt::Window);
    ui_ = std::make_unique<Ui::HuxLoginFailMessageCtrl>();
    ui_->setupUi(window);
    Localizable::localizeTree(window);
    return window;
}

void HuxLoginFailMessageCtrl::windowDidLoad() {
    QPalette palette = ui_->findpwd_btn->palette();
    palette.setColor(QPalette::ButtonText, RGB::fromRGB(0x057CFF));
    ui_->findpwd_btn->setPalette(palette);
}

}  // namespace ravaviza
