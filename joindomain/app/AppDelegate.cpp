#include "AppDelegate.h"

#include "DuceneHelperManager.h"
#include "JoinDomainStatusWindowController.h"
#include "contract/ConnectionNames.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/ipc/MessagePort.h"

namespace ravaviza::ducene {

AppDelegate::AppDelegate() = default;
AppDelegate::~AppDelegate() {
    *alive_ = false;
    if (port_) port_->invalidate();
}

void AppDelegate::applicationDidFinishLaunching() {
    DuceneHelperManager::sharedInstance().helperStatus();
    statusWindowController_ = std::make_unique<JoinDomainStatusWindowController>();
    statusWindowController_->show();
    statusWindowController_->raise();
    statusWindowController_->loadDomainView();
    statusWindowController_->activateWindow();
    // The message carries nothing and is answered with nothing: a peer can only ask for the
    // window to come forward, one message at a time.
    std::weak_ptr<bool> alive = alive_;
    port_ = ipc::LocalMessagePort::create(
        contract::kDomainJoinAppPort,
        [this, alive](ipc::LocalMessagePort&, int32_t msgid, const ipc::Bytes&) {
            if (msgid == contract::kComeForwardMessage) {
                dispatch::WorkQueue::main()->dispatch([this, alive] {
                    if (alive.lock()) bringForward();
                });
            }
            return std::optional<ipc::Bytes>();
        });
    if (port_) port_->start("port.forward");
}

void AppDelegate::bringForward() {
    if (!statusWindowController_) return;
    statusWindowController_->show();
    statusWindowController_->raise();
    statusWindowController_->activateWindow();
}

}  // namespace ravaviza::ducene
