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
    // window to come forward, one message at a time. Any local user can send it, so while the
    // main thread is busy one task waits for all of them.
    std::weak_ptr<bool> alive = alive_;
    port_ = ipc::LocalMessagePort::create(
        contract::kDomainJoinAppPort,
        [this, alive, queued = forwardQueued_](ipc::LocalMessagePort&, int32_t msgid, const ipc::Bytes&) {
            if (msgid == contract::kComeForwardMessage && !queued->exchange(true)) {
                dispatch::WorkQueue::main()->dispatch([this, alive, queued] {
                    *queued = false;
                    if (!alive.lock()) return;
                    ++forwardsServed_;
                    bringForward();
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
