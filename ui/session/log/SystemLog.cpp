#include "SystemLog.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/fsevents/EventStream.h"

namespace ravaviza {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Only while the socket's folder cannot be watched: how often a connect is tried at most.
constexpr std::chrono::seconds kUnwatchedRetry{60};
constexpr std::chrono::milliseconds kWatchLatency{100};

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A connected, non-blocking socket to path: a datagram socket, or a stream socket when the server
// takes only those (as syslog(3) does). Nothing when the server is not there.
std::optional<std::pair<fileio::UniqueFd, bool>> connectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        fileio::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return std::nullopt;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return std::make_pair(std::move(fd), type == SOCK_STREAM);
        if (errno != EPROTOTYPE) return std::nullopt;
    }
    return std::nullopt;
}

// "<PRI>Mmm dd hh:mm:ss ident: line", the local time in the C locale's words whatever the
// process's locale.
std::string formatLine(int priority, const std::string& ident, std::string_view line) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char head[64];
    std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", LOG_USER | (priority & LOG_PRIMASK),
                  kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = head;
    out += ident;
    out += ": ";
    out += line;
    return out;
}

}  // namespace

struct SystemLog::State {
    const std::string path;
    const std::string ident;
    mutable core::Mutex mutex;
    fileio::UniqueFd fd GUARDED_BY(mutex);
    bool stream GUARDED_BY(mutex) = false;
    // Watched: whether the socket is there. Not watched: connects are tried now and then instead.
    bool watched GUARDED_BY(mutex) = false;
    bool present GUARDED_BY(mutex) = false;
    std::optional<SteadyClock::time_point> nextTry GUARDED_BY(mutex);
    uint64_t connects GUARDED_BY(mutex) = 0;

    State(std::string p, std::string i) : path(std::move(p)), ident(std::move(i)) {}

    // The socket appeared, vanished or was replaced: a connection held goes to a server that is no
    // longer there, and the next line connects afresh when the socket is there.
    void peerChanged() {
        const bool there = isSocket(path);
        core::MutexLock lock(mutex);
        fd.reset();
        present = there;
    }

    bool mayConnect() const REQUIRES(mutex) {
        if (watched) return present;
        return !nextTry || SteadyClock::now() >= *nextTry;
    }

    void lost() REQUIRES(mutex) {
        fd.reset();
        present = false;
        if (!watched) nextTry = SteadyClock::now() + kUnwatchedRetry;
    }

    void write(int priority, std::string_view line) {
        core::MutexLock lock(mutex);
        if (!fd) {
            if (!mayConnect()) return;
            ++connects;
            auto connected = connectTo(path);
            if (!connected) {
                lost();
                return;
            }
            fd = std::move(connected->first);
            stream = connected->second;
            nextTry.reset();
        }
        std::string text = formatLine(priority, ident, line);
        // A stream server reads lines ended by a NUL.
        if (stream) text.push_back('\0');
        const ssize_t sent = ::send(fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EMSGSIZE) {
            lost();
        } else if (stream && sent >= 0 && static_cast<size_t>(sent) != text.size()) {
            // Half a line would run into the next one: start over on a new connection.
            fd.reset();
        }
    }
};

SystemLog& SystemLog::shared() {
    static SystemLog* log = new SystemLog(Options{});
    return *log;
}

SystemLog::SystemLog(Options options)
    : state_(std::make_shared<State>(std::move(options.socketPath),
                                     options.ident.empty() ? program_invocation_short_name : options.ident)) {
    watch_ = std::make_unique<fsevents::EventStream>(
        std::vector<std::string>{state_->path}, kWatchLatency, dispatch::WorkQueue::global(),
        [state = state_](const std::vector<std::string>&) { state->peerChanged(); },
        fsevents::Changes::Presence);
    const bool watched = static_cast<bool>(watch_->start());
    // Looked at after the watch is set, so an appearance in between is not missed.
    const bool there = isSocket(state_->path);
    core::MutexLock lock(state_->mutex);
    state_->watched = watched;
    state_->present = there;
}

SystemLog::~SystemLog() {
    watch_->stop();
}

void SystemLog::write(int priority, std::string_view line) {
    state_->write(priority, line);
}

bool SystemLog::peerPresent() const {
    core::MutexLock lock(state_->mutex);
    return state_->watched ? state_->present : state_->mayConnect();
}

uint64_t SystemLog::connectAttempts() const {
    core::MutexLock lock(state_->mutex);
    return state_->connects;
}

}  // namespace ravaviza
