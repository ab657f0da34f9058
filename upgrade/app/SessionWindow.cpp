#include "SessionWindow.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "AppDelegate.h"
#include "common/logger/LogWriter.h"
#include "platform/spawn/Spawn.h"
#include "platform/spawn/UserManager.h"
#include "platform/sysinfo/ConsoleUser.h"

namespace ravaviza {

namespace {

constexpr common::LogWriter logLine{common::processLog, "", 0};

constexpr int kMaxWaitingPresses = 8;

// systemd-run returns once the user's manager has started the window's unit.
constexpr std::chrono::seconds kUserManagerDeadline{15};

std::string textOf(const archive::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.string() ? *it->second.string() : std::string();
}

}  // namespace

SessionWindow::SessionWindow(Options options)
    : options_(std::move(options)), queue_(dispatch::WorkQueue::create("com.velmora.perrow.window")) {}

SessionWindow::~SessionWindow() {
    queue_->dispatchSync([this] {
        if (connection_) connection_->invalidate();
        connection_.reset();
        for (pid_t pid : children_) ::kill(pid, SIGTERM);
        for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
        children_.clear();
    });
}

std::optional<WindowUser> SessionWindow::defaultConsoleUser() {
    auto session = sysinfo::consoleSession();
    if (!session || session->user.empty()) return std::nullopt;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(session->user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return WindowUser{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir, session->display, session->wayland};
}

void SessionWindow::reap() {
    std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

SessionWindow::Started SessionWindow::startProcess(const WindowUser& user) {
    // The window draws on the display of the user's own session, never on one of root's
    // environment or a guessed one, where another user's server could be listening.
    std::map<std::string, std::string> session;
    if (!user.display.empty()) session["DISPLAY"] = user.display;
    if (user.wayland) session["WAYLAND_DISPLAY"] = "wayland-0";
    for (const char* name : {"QT_QPA_PLATFORM", "RAVAVIZA_ROOT"})
        if (const char* value = std::getenv(name)) session[name] = value;
    if (!session.count("DISPLAY") && !session.count("WAYLAND_DISPLAY") && !session.count("QT_QPA_PLATFORM")) {
        logLine("[SessionWindow] the session of " + user.name + " has no display: no window");
        return Started::None;
    }
    // As a unit of the user's service manager the window lives in the user's session and control
    // group, not in the supervisor's, whose limits root's own services share.
    if (spawn::userManagerRuns(user.uid)) {
        std::map<std::string, std::string> added = session;
        added.erase("WAYLAND_DISPLAY");  // the manager knows its session's own socket
        auto started = spawn::startThroughUserManager(user.name, options_.program, added,
                                                      kUserManagerDeadline, options_.systemdRun);
        if (started) return Started::Unit;
        logLine("[SessionWindow] " + started.error().failureReason + "; started directly");
    }
    spawn::Options o;
    o.program = options_.program;
    o.argv = {options_.program};
    o.user = spawn::User{user.uid, user.gid, spawn::groupsOf(user.name, user.gid)};
    o.grouping = spawn::Grouping::OwnSession;
    o.workingDirectory = "/";
    // The user's session: its runtime folder and display, and nothing else of root's environment.
    std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                    "PATH=/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid)};
    for (const auto& [name, value] : session) env.push_back(name + "=" + value);
    o.environment = env;
    auto child = spawn::start(o);
    if (!child) {
        logLine("[SessionWindow] cannot start the window: " + std::to_string(child.error().code));
        return Started::None;
    }
    children_.push_back(child->pid);
    return Started::Child;
}

bool SessionWindow::connect(bool start) {
    reap();
    auto user = options_.consoleUser ? options_.consoleUser() : std::nullopt;
    if (connection_ && connection_->isValid() && user && connectedUid_ == user->uid) return true;
    if (connection_) connection_->invalidate();
    connection_.reset();
    connectedUid_.reset();
    if (!user) {
        if (start) logLine("[SessionWindow] no user at the console: no window");
        return false;
    }
    ipc::XpcOptions xo;
    xo.scope = ipc::Scope::ofUser(user->uid);
    xo.sendTimeout = std::chrono::seconds(2);
    xo.maxMessageBytes = 64 * 1024;
    auto attempt = [&]() -> bool {
        auto c = ipc::XpcConnection::create(kWindowService, xo);
        // The window is the user's process: a few of its presses may wait for the main queue,
        // the rest are dropped, so a window that floods this process makes it hold nothing more.
        auto waiting = std::make_shared<std::atomic<int>>(0);
        const uid_t uid = user->uid;
        c->setMessageHandler([waiting, uid, consoleUser = options_.consoleUser](
                                 const ipc::XpcMessage& m, const ipc::XpcConnection::Reply&) {
            if (waiting->fetch_add(1) >= kMaxWaitingPresses) {
                waiting->fetch_sub(1);
                return;
            }
            const std::string op = textOf(m, "op");
            std::string title = textOf(m, "title");
            dispatch::WorkQueue::main()->dispatch([op, title, waiting, uid, consoleUser] {
                waiting->fetch_sub(1);
                // A press counts only while its user is still the one at the screen.
                const auto atScreen = consoleUser ? consoleUser() : std::nullopt;
                if (!atScreen || atScreen->uid != uid) return;
                AppDelegate* d = AppDelegate::appDelegate();
                if (!d) return;
                // No button is shown while no window is (a hidden flow): a press for one counts
                // for nothing, whatever button an earlier window flow left behind.
                const bool shown = d->vcc().state().content != WindowState::Content::Empty;
                if (op == "confirm" && shown) d->vcc().confirmAction(title);
                if (op == "close") d->windowCloseRequested();
            });
        });
        c->resume();
        // A message with a reply proves the window listens (a failed connect invalidates at once).
        if (!c->sendSync({{"op", "hello"}}, std::chrono::seconds(2))) {
            c->invalidate();
            return false;
        }
        connection_ = c;
        connectedUid_ = user->uid;
        return true;
    };
    if (attempt()) return true;
    if (!start) return false;
    const Started started = startProcess(*user);
    if (started == Started::None) return false;
    const auto deadline = std::chrono::steady_clock::now() + options_.connectWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (attempt()) {
            if (lastState_) connection_->send({{"op", "render"}, {"state", lastState_->encode()}});
            return true;
        }
        reap();
        if (started == Started::Child && children_.empty()) break;  // the window process ended
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    logLine("[SessionWindow] the window did not come up");
    return false;
}

void SessionWindow::send(archive::Dictionary message, bool needsWindow, std::atomic<bool>* pending) {
    if (pending && pending->exchange(true)) return;
    queue_->dispatch([this, message = std::move(message), needsWindow, pending] {
        if (pending) *pending = false;
        if (!connect(needsWindow)) return;
        connection_->send(message);
    });
}

void SessionWindow::render(const WindowState& state) {
    queue_->dispatch([this, state] { lastState_ = state; });
    send({{"op", "render"}, {"state", state.encode()}}, false);
}

void SessionWindow::show(bool forceFront) {
    // A close asked for after this show must reach the window even while an earlier one waits.
    closeQueued_ = false;
    send({{"op", "show"}, {"front", forceFront}}, true);
}

void SessionWindow::close() {
    send({{"op", "close"}}, false, &closeQueued_);
}

void SessionWindow::alert(const std::string& text) {
    send({{"op", "alert"}, {"text", text}}, true, &alertQueued_);
}

}  // namespace ravaviza
