#include "BaseWindowController.h"

namespace ravaviza {

void BaseWindowController::windowDidLoad() {
    WindowController::windowDidLoad();
    if (QWidget* w = window()) w->setWindowTitle(QString());
}

}  // namespace ravaviza
