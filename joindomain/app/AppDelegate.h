// The domain-join app's start once its helper is ready: the version line to the helper's log,
// the status window in front with the binding state being read, and the app activated. While it
// runs, a message on its port (the UI app's tap on the join button) brings the window forward
// again. The app ends when its last window closes.
#pragma once

#include <atomic>
#include <memory>

namespace ravaviza::ducene {

class JoinDomainStatusWindowController;
}  // namespace ravaviza::ducene
namespace ravaviza::ipc {
class LocalMessagePort;
}  // namespace ravaviza::ipc
namespace ravaviza::ducene {

class AppDelegate {
  public:
    AppDelegate();
    ~AppDelegate();
    void applicationDidFinishLaunching();
    JoinDomainStatusWindowController* statusWindowController() const { return statusWindowController_.get(); }

    // Shows the status window in front of other windows.
    void bringForward();
    // How often the window was brought forward for a message: asks that come while one waits
    // are served by that one.
    int forwardsServed() const { return forwardsServed_; }

  private:
    std::unique_ptr<JoinDomainStatusWindowController> statusWindowController_;
    std::shared_ptr<ipc::LocalMessagePort> port_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<std::atomic<bool>> forwardQueued_ = std::make_shared<std::atomic<bool>>(false);
    int forwardsServed_ = 0;
};

}  // namespace ravaviza::ducene
