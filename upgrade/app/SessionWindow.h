// The root app's side of the upgrade window: the window process runs as the console user in that
// user's session and listens in the user's runtime folder under kWindowService; this class starts
// it when a window is needed, connects to it, sends it what to draw, and hands the user's clicks
// (confirm, close) to the delegate on the main queue. All IPC runs on a serial queue of its own,
// so the main queue never waits for the window.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UpgradeWindow.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/ipc/XpcConnection.h"
#include "platform/spawn/UserManager.h"

namespace ravaviza {

struct WindowUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home;
    // Where the user's session draws, from the record that names the user: its X display (empty:
    // none) and whether it is a Wayland session.
    std::string display;
    bool wayland = false;
};

class SessionWindow : public UpgradeWindow {
  public:
    static constexpr const char* kWindowService = "RavAviza_upgrade_window";

    struct Options {
        // The window process's program.
        std::string program;
        // The console user whose session shows the window; nothing when nobody is signed in.
        std::function<std::optional<WindowUser>()> consoleUser;
        // How long a started window process has to start listening.
        std::chrono::milliseconds connectWait{10000};
        // The program that asks the user's service manager to start the window.
        std::string systemdRun = spawn::kSystemdRun;
    };

    explicit SessionWindow(Options options);
    ~SessionWindow() override;

    void render(const WindowState& state) override;
    void show(bool forceFront) override;
    void close() override;
    void alert(const std::string& text) override;

    // The console user and the session's display from logind (utmp as the fallback), and the
    // password database.
    static std::optional<WindowUser> defaultConsoleUser();

  private:
    // pending, when given, stands for a message of its kind already queued: a second one is not
    // queued, so presses from the window (each may ask for a close or an alert) queue nothing more.
    void send(archive::Dictionary message, bool needsWindow, std::atomic<bool>* pending = nullptr);
    bool connect(bool start);
    // How a window process was started: as this process's child, whose end is seen at once, or
    // as a unit of the user's service manager, which is only seen when it listens.
    enum class Started { None, Child, Unit };
    Started startProcess(const WindowUser& user);
    void reap();

    Options options_;
    std::shared_ptr<dispatch::WorkQueue> queue_;
    std::atomic<bool> closeQueued_{false}, alertQueued_{false};
    // Owned by queue_.
    std::shared_ptr<ipc::XpcConnection> connection_;
    std::optional<uid_t> connectedUid_;
    std::optional<WindowState> lastState_;
    std::vector<pid_t> children_;
};

}  // namespace ravaviza
