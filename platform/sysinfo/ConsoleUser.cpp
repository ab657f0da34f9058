#include "ConsoleUser.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "SysFiles.h"
#include "platform/core/FileIO.h"
#include "platform/core/PathWatch.h"
#include "platform/paths/Paths.h"

namespace ravaviza::sysinfo {

namespace {

// Session ids are logind's own short tokens; anything else must not become a path.
bool plainSessionId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

// A display's line in utmp: ":N" or ":N.M".
bool displayLine(const std::string& line) {
    size_t at = 1;
    auto digits = [&line, &at] {
        const size_t from = at;
        while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
        return at > from;
    };
    if (!line.starts_with(":") || !digits()) return false;
    if (at < line.size() && line[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    return at == line.size();
}

std::string fixedField(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// An X display as a session record gives it: ":N", ":N.M" or "host:N[.M]", in plain characters.
bool plainDisplay(const std::string& display) {
    if (display.empty() || display.size() > 64 || display.find(':') == std::string::npos) return false;
    for (char c : display) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '-' || c == '_'))
            return false;
    }
    return true;
}

std::optional<ConsoleSession> logindSession() {
    auto seat = readKeyValueFile(paths::under("/run/systemd/seats/seat0"));
    auto active = seat.find("ACTIVE");
    if (active == seat.end() || !plainSessionId(active->second)) return std::nullopt;
    auto record = readKeyValueFile(paths::under("/run/systemd/sessions/" + active->second));
    auto user = record.find("USER");
    if (user == record.end() || user->second.empty()) return std::nullopt;
    // A greeter or lock screen runs as a system account while nobody is signed in.
    if (auto cls = record.find("CLASS"); cls != record.end() && cls->second != "user") return std::nullopt;
    ConsoleSession session;
    session.user = user->second;
    if (auto display = record.find("DISPLAY"); display != record.end() && plainDisplay(display->second))
        session.display = display->second;
    if (auto type = record.find("TYPE"); type != record.end()) session.wayland = type->second == "wayland";
    return session;
}

std::optional<ConsoleSession> utmpSession() {
    auto bytes = fileio::readFile(paths::under("/var/run/utmp"), 4u << 20);
    if (!bytes) return std::nullopt;
    // Graphical sessions (line ":N") rank above text consoles; terminals (pts) do not count, local
    // or remote. Within a rank the latest login wins.
    std::optional<ConsoleSession> best;
    int bestRank = 0;
    int64_t bestTime = 0;
    for (size_t off = 0; off + sizeof(utmp) <= bytes->size(); off += sizeof(utmp)) {
        utmp record;
        std::memcpy(&record, bytes->data() + off, sizeof record);
        if (record.ut_type != USER_PROCESS) continue;
        std::string user = fixedField(record.ut_user, sizeof record.ut_user);
        std::string line = fixedField(record.ut_line, sizeof record.ut_line);
        if (user.empty()) continue;
        // The line alone says where a session is: any user can have a terminal's record carry a
        // host such as ":0" (utempter), and sshd writes "::1" for a login over loopback.
        int rank = 0;
        if (displayLine(line)) {
            rank = 2;
        } else if (line.starts_with("tty") || line == "console") {
            rank = 1;
        }
        if (rank == 0) continue;
        int64_t when = record.ut_tv.tv_sec;
        if (rank > bestRank || (rank == bestRank && when >= bestTime)) {
            best = ConsoleSession{user, rank == 2 ? line : std::string(), false};
            bestRank = rank;
            bestTime = when;
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> consoleUserFromLogind() {
    auto session = logindSession();
    return session ? std::optional<std::string>(session->user) : std::nullopt;
}

std::optional<std::string> consoleUserFromUtmp() {
    auto session = utmpSession();
    return session ? std::optional<std::string>(session->user) : std::nullopt;
}

ConsoleUserCache::ConsoleUserCache() = default;
ConsoleUserCache::~ConsoleUserCache() = default;

std::optional<std::string> ConsoleUserCache::get() {
    // The paths are built again only when the root prefix moved (tests move it), so a call while
    // nothing changed allocates nothing: this runs every second.
    const char* root = paths::rootSetting();
    if (valid_ && std::strcmp(root, root_.c_str()) == 0) {
        if (watch_) {
            // One read of what inotify queued since the last call; no path is looked up.
            watch_->readEvents(std::chrono::steady_clock::now());
            if (watch_->takeBatch().empty()) return user_;
        } else {
            std::vector<fileio::FileStamp> stamps = stampsOf(paths_);
            if (stamps == stamps_) return user_;
            stamps_ = std::move(stamps);
        }
    } else {
        root_ = root;
        // logind replaces its state files by renaming; utmp is written in place.
        paths_ = {paths::under("/run/systemd/seats/seat0"), paths::under("/run/systemd/sessions/"),
                  paths::under("/var/run/utmp")};
        // Watched before the read, so that a change during it is seen at the next call.
        watch_ = std::make_unique<fileio::PathWatch>(paths_, true);
        if (!watch_->open()) watch_.reset();
        if (!watch_) stamps_ = stampsOf(paths_);
    }
    user_ = consoleUser();
    valid_ = true;
    return user_;
}

std::vector<fileio::FileStamp> ConsoleUserCache::stampsOf(const std::vector<std::string>& paths) {
    std::vector<fileio::FileStamp> stamps;
    stamps.reserve(paths.size());
    for (const auto& path : paths) stamps.push_back(fileio::stampAt(AT_FDCWD, path, true));
    return stamps;
}

std::optional<AccountIds> accountNamed(const std::string& name) {
    if (name.empty()) return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return AccountIds{found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
}

std::optional<ConsoleSession> consoleSession() {
    // Where logind keeps seat data its answer stands, nobody included: utmp records can be added
    // by users (utempter) and name sessions logind knows are not at the screen.
    struct stat seat {};
    if (::stat(paths::under("/run/systemd/seats/seat0").c_str(), &seat) == 0) return logindSession();
    return utmpSession();
}

std::optional<std::string> consoleUser() {
    auto session = consoleSession();
    return session ? std::optional<std::string>(session->user) : std::nullopt;
}

}  // namespace ravaviza::sysinfo
