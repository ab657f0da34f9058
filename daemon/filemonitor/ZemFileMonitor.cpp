#include "ZemFileMonitor.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ZemNetworkPACConfig.h"
#include "common/logger/LogWriter.h"
#include "common/server/ZemServerConfig.h"
#include "framework/process/TaskHelper.h"
#include "platform/core/LineText.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/UserFolder.h"
#include "platform/paths/Paths.h"
#include "platform/process/ProcessList.h"
#include "platform/sysinfo/ConsoleUser.h"

namespace ravaviza {

using calix::TaskHelper;
using common::processLog;
using common::ZemServerConfig;

namespace hollin {

namespace {

constexpr const char* kMonitorQueueLabel = "com.velmora.ravaviza.file.monitor";
constexpr const char* kProxyQueueLabel = "com.velmora.ravaviza.proxy.queue";
constexpr const char* kServerConfigMark = "/RavAviza/.ZemConfig";
constexpr const char* kDebugFileName = "debug.config";
// The switch holds a digit; anything longer is not a switch and reads as unreadable.
constexpr size_t kMaxDebugFileBytes = 4096;

const std::vector<std::string>& debugFolderComponents() {
    static const std::vector<std::string> components{".AppData", "RavAviza", "RavAviza.EXE$"};
    return components;
}

constexpr common::LogWriter log{common::processLog};

struct Account {
    std::string home;
    fileio::UserFolder::Owner owner;
};

std::optional<Account> accountOf(const std::string& name) {
    std::optional<std::string> home = paths::homeFolder(name);
    if (!home || home->empty()) return std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return Account{*home, {pw.pw_uid, pw.pw_gid}};
}

// Kills every watermark process; the pids killed, one a line.
std::string killWatermark() {
    std::string killed;
    for (pid_t pid : proclist::signalProcessesOf(paths::watermarkAppExecutable(), SIGKILL)) {
        if (!killed.empty()) killed += '\n';
        killed += std::to_string(pid);
    }
    return killed;
}

// The command line as the log shows it: each value in double quotes.
std::string shownCommand(const std::string& service, const std::string& state) {
    return "/usr/sbin/networksetup -setautoproxystate \"" + service + "\" \"" + state + "\"";
}

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        if (extra == 4 || i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += extra + 1;
    }
    return true;
}

// Reads the user's debug switch through the folder's descriptor: a regular file, not a link, of
// that user or root, at most kMaxDebugFileBytes of UTF-8. Nothing when there is no such file; an
// error when there is one that cannot be read as that.
core::Result<std::optional<std::string>> readDebugFile(const std::string& owner) {
    std::optional<Account> account = accountOf(owner);
    if (!account) return std::optional<std::string>();
    auto folder = fileio::UserFolder::open(account->home, debugFolderComponents(), account->owner, false);
    if (!folder) return std::optional<std::string>();
    const fileio::UniqueFd fd(
        ::openat(folder->fd(), kDebugFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        return core::errnoError(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::errnoError(errno);
    if (!S_ISREG(st.st_mode)) return core::textError("not a regular file");
    if (st.st_uid != account->owner.uid && st.st_uid != 0) return core::textError("owned by another user");
    // A root file with a second name in a user's folder is a link to one of root's files elsewhere.
    if (st.st_uid != account->owner.uid && st.st_nlink != 1)
        return core::textError("a link to a file of root's");
    if (st.st_size > static_cast<off_t>(kMaxDebugFileBytes)) return core::textError("too large");
    char buffer[kMaxDebugFileBytes + 1];
    size_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer + total, sizeof buffer - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (total == sizeof buffer) break;
    }
    std::string text(buffer, total);
    if (total > kMaxDebugFileBytes) return core::textError("too large");
    if (!validUtf8(text)) return core::textError("not UTF-8 text");
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// ---- ZemProcessChecks

void ZemProcessChecks::existWaterMark() {
    std::string killed = killWatermark();
    if (!killed.empty()) log("[ProcessHelper]Zem watermark kill in zem startup--" + killed + "--");
}

std::vector<pid_t> screenUserUiApps(const std::optional<std::string>& user) {
    if (!user || user->empty() || *user == "unknown") return {};
    std::optional<sysinfo::AccountIds> account = sysinfo::accountNamed(*user);
    if (!account) return {};
    return proclist::processesRunning(paths::uiAppExecutable(), account->uid);
}

bool ZemProcessChecks::isUserAppExist() {
    bool running = !screenUserUiApps(sysinfo::consoleUser()).empty();
    log(running ? "[ProcessHelper]Zem UI existed" : "[ProcessHelper]Zem UI inexistence");
    return running;
}

void ZemProcessChecks::launchZem(int) {
    std::optional<std::string> user = sysinfo::consoleUser();
    if (!user || user->empty() || *user == "root") return;
    existWaterMark();
}

// ---- ZemFileMonitor

ZemFileMonitor::ZemFileMonitor(ZemFileMonitorHelper& helper) : ZemFileMonitor(helper, Options{}) {}

ZemFileMonitor::ZemFileMonitor(ZemFileMonitorHelper& helper, Options options)
    : helper_(helper),
      options_(std::move(options)),
      monitorQueue_(dispatch::WorkQueue::create(kMonitorQueueLabel)),
      updateProxyQueue_(dispatch::WorkQueue::create(kProxyQueueLabel)) {
    if (!options_.consoleOwner) options_.consoleOwner = [] { return sysinfo::consoleUser(); };
    if (!options_.updateServerConfig)
        options_.updateServerConfig = [] { ZemServerConfig::sharedInstance().updateServerConfig(); };
}

ZemFileMonitor::~ZemFileMonitor() {
    {
        core::MutexLock lock(streamLock_);
        stopping_ = true;
    }
    // The streams are made and replaced on the monitor queue, so they are stopped there; work
    // queued after this sees stopping_ and makes none, and no callback starts after a stop.
    monitorQueue_->dispatchSync([this] {
        if (mainStream_) mainStream_->stop();
        std::unique_ptr<fsevents::EventStream> debug;
        {
            core::MutexLock lock(streamLock_);
            debug = std::move(stream_);
            streamPath_.reset();
        }
        if (debug) debug->stop();
    });
    monitorQueue_->dispatchSync([] {});
    updateProxyQueue_->dispatchSync([] {});
}

std::string ZemFileMonitor::loginWindowPath() {
    return paths::under("/run/systemd/seats/seat0");
}

std::optional<std::string> ZemFileMonitor::debugConfigPath(const std::string& owner) {
    std::optional<std::string> home = paths::homeFolder(owner);
    if (!home || home->empty()) return std::nullopt;
    std::string path = *home;
    for (const std::string& c : debugFolderComponents()) path += "/" + c;
    return path + "/" + kDebugFileName;
}

std::string ZemFileMonitor::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "<ZemFileMonitor: %p>", static_cast<const void*>(this));
    return text;
}

std::optional<std::string> ZemFileMonitor::readConsoleOwner() const {
    std::optional<std::string> owner = options_.consoleOwner();
    if (!owner) return std::nullopt;
    std::string cleaned;
    for (char c : *owner)
        if (c != '\n' && c != '\r') cleaned += c;
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

void ZemFileMonitor::startListenFileChange() {
    monitorQueue_->dispatch([this] {
        if (mainStream_) return;
        {
            core::MutexLock lock(streamLock_);
            if (stopping_) return;
        }
        mainStream_ = std::make_unique<fsevents::EventStream>(
            std::vector<std::string>{loginWindowPath(), paths::serverConfigFile()}, options_.latency,
            monitorQueue_, [this](const std::vector<std::string>& paths) { mainCallback(paths); });
        if (auto started = mainStream_->start(); !started)
            log("file monitor not started: " + started.error().failureReason);
    });
    addDebugModeConfigListen();
}

void ZemFileMonitor::mainCallback(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::string owner = readConsoleOwner().value_or("");
    const std::string loginWindow = loginWindowPath();
    // Every distinct path of the batch is acted on once.
    for (const std::string& path : paths) {
        log("file monitor change callback: " + path + "  " + owner + "  " + description());
        if (path.find(loginWindow) != std::string::npos) {
            existWaterMark();
            helper_.existWaterMark();
            if (!helper_.isUserAppExist()) helper_.launchZem(1);
            addDebugModeConfigListen();
        } else if (path.find(kServerConfigMark) != std::string::npos) {
            options_.updateServerConfig();
        }
    }
}

void ZemFileMonitor::existWaterMark() {
    std::string killed = killWatermark();
    if (!killed.empty()) log("[ZemFileMonitor]Zem watermark kill in zem startup--" + killed + "--");
}

void ZemFileMonitor::addDebugModeConfigListen() {
    // Replacements run one at a time on the monitor queue, so two of them never both leave a stream.
    monitorQueue_->dispatch([this] { replaceDebugStream(); });
}

void ZemFileMonitor::replaceDebugStream() {
    std::unique_ptr<fsevents::EventStream> old;
    {
        core::MutexLock lock(streamLock_);
        if (stopping_) return;
        old = std::move(stream_);
        streamPath_.reset();
    }
    if (old) old->stop();

    std::optional<std::string> owner = readConsoleOwner();
    if (!owner) return;
    std::optional<Account> account = accountOf(*owner);
    std::optional<std::string> path = debugConfigPath(*owner);
    if (!account || !path) {
        log("debug state monitor: no home folder for " + *owner);
        return;
    }
    if (!fileio::UserFolder::open(account->home, debugFolderComponents(), account->owner, true)) {
        log("debug state monitor: cannot make the folder of " + *path);
        return;
    }
    auto stream = std::make_unique<fsevents::EventStream>(
        std::vector<std::string>{*path}, options_.latency, monitorQueue_,
        [this](const std::vector<std::string>& paths) { debugCallback(paths); });
    if (auto started = stream->start(); !started) {
        log("debug state monitor not started: " + started.error().failureReason);
        return;
    }
    core::MutexLock lock(streamLock_);
    if (stopping_) return;  // the stream ends here, as the monitor does
    streamPath_ = stream->paths().front();
    streamOwner_ = *owner;
    stream_ = std::move(stream);
}

void ZemFileMonitor::debugCallback(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::string owner;
        {
            core::MutexLock lock(streamLock_);
            if (streamPath_ != path) continue;  // a batch of a stream already replaced
            owner = streamOwner_;
        }
        std::string state;
        auto read = readDebugFile(owner);
        if (!read) {
            log("debug state monitor change callback: " + path + "  (null) ");
            log("debug state monitor: " + path + " not read: " + read.error().failureReason);
            state = "on";
        } else if (!*read) {
            log("debug state monitor file callback: file is not exist");
            state = "off";
        } else {
            const std::string& text = **read;
            log("debug state monitor change callback: " + path + "  " + linetext::shown(text) + " ");
            state = text == "1" ? "off" : "on";
        }
        configPacState(state);
    }
}

void ZemFileMonitor::configPacState(const std::string& state) {
    updateProxyQueue_->dispatch([state] {
        auto [listing, listError] = networksetup({"-listallnetworkservices"});
        log("[configPacState] get network service. state: " + state + " . res: " + listing +
            "  error: " + errorText(listError));
        if (listing.empty()) return;
        const std::vector<std::string> services = networkServices(listing);
        if (services.empty()) {
            log("[configPacState] set network  autoproxystate. res:   error: (null)");
            return;
        }
        // One run per service with its own argument vector: a service name is data and never
        // passes through a shell.
        for (const std::string& service : services) {
            auto [output, error] = networksetup({"-setautoproxystate", service, state});
            log("[configPacState] set network " + shownCommand(service, state) +
                " autoproxystate. res: " + output + "  error: " + errorText(error));
        }
    });
}

std::optional<std::string> ZemFileMonitor::debugStreamPath() const {
    core::MutexLock lock(streamLock_);
    return streamPath_;
}

void ZemFileMonitor::waitUntilIdle() {
    monitorQueue_->dispatchSync([] {});
    updateProxyQueue_->dispatchSync([] {});
}

}  // namespace hollin

}  // namespace ravaviza
