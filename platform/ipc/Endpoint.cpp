#include "Endpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/paths/Paths.h"
#include "platform/sysinfo/ConsoleUser.h"

namespace ravaviza::ipc {

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

std::string socketFileName(ServiceKind kind, std::string_view name) {
    if (name.empty()) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    switch (kind) {
        case ServiceKind::MessagePort:
            out = "port.";
            break;
        case ServiceKind::Connection:
            out = "conn.";
            break;
        case ServiceKind::Xpc:
            out = "xpc.";
            break;
    }
    for (unsigned char c : name) {
        if (kind == ServiceKind::MessagePort) c = static_cast<unsigned char>(std::tolower(c));
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string socketPath(ServiceKind kind, std::string_view name, const Scope& scope) {
    std::string file = socketFileName(kind, name);
    if (file.empty()) return {};
    std::string folder = scope.user ? paths::userRuntimeFolder(*scope.user) : paths::runtimeFolder();
    return folder + "/" + file;
}

std::optional<Scope> consoleUserScope() {
    std::optional<std::string> user = sysinfo::consoleUser();
    if (!user) return std::nullopt;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &result) != 0 || !result)
        return std::nullopt;
    return Scope::ofUser(pw.pw_uid);
}

namespace {

// A socket address for a file in a folder held open: "/proc/self/fd/N/file", so that the
// address goes through the folder's descriptor, whatever happens to the path meanwhile, and deep
// test roots fit into sun_path. The folder must stay open while the address is used.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;

    bool set(int folderFd, const std::string& file) {
        addr.sun_family = AF_UNIX;
        std::string target = "/proc/self/fd/" + std::to_string(folderFd) + "/" + file;
        if (target.size() >= sizeof addr.sun_path) return false;
        std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
        return true;
    }
    // The file an O_PATH descriptor holds, whatever its name leads to by now.
    bool setDescriptor(int fd) {
        addr.sun_family = AF_UNIX;
        std::string target = "/proc/self/fd/" + std::to_string(fd);
        std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
        return true;
    }
    void setPath(const std::string& path) {
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

core::ErrorValue endpointError(EndpointError kind) {
    const char* text = kind == EndpointError::InvalidName ? "invalid name"
                       : kind == EndpointError::NameHeld  ? "another process holds it"
                                                          : std::strerror(errno);
    return core::ErrorValue{kEndpointErrorDomain, static_cast<long>(kind), text};
}

core::ErrorValue connectError(ConnectError kind) {
    const char* text = kind == ConnectError::InvalidName  ? "invalid name"
                       : kind == ConnectError::NoSuchName ? "no such service"
                       : kind == ConnectError::TimedOut   ? "timed out"
                                                          : std::strerror(errno);
    return core::ErrorValue{kConnectErrorDomain, static_cast<long>(kind), text};
}

fileio::UniqueFd openFolder(const std::string& path) {
    return fileio::UniqueFd(::open(path.c_str(), O_DIRECTORY | O_CLOEXEC));
}

std::optional<gid_t> primaryGroup(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || !result) return std::nullopt;
    return pw.pw_gid;
}

// Makes a folder of root's and its missing parents, each 0755: the umask must not narrow a
// folder that peers traverse.
bool makeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t pos = 1;
    while (pos <= folder.size()) {
        size_t next = folder.find('/', pos);
        if (next == std::string::npos) next = folder.size();
        std::string part = folder.substr(0, next);
        if (::mkdir(part.c_str(), 0755) == 0) {
            ::chmod(part.c_str(), 0755);
        } else if (errno != EEXIST) {
            return false;
        }
        pos = next + 1;
    }
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool notWritableByOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The parent of the users' runtime folders: a real folder of root's that only root may write,
// as logind makes it. Root makes it when it is missing.
fileio::UniqueFd openUserParent(bool create) {
    const std::string path = paths::userRuntimeParent();
    if (create && !makeFolders(path)) return {};
    fileio::UniqueFd parent(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!parent.valid() || ::fstat(parent.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        !notWritableByOthers(st))
        return {};
    return parent;
}

// The user's folder as root makes it where logind has not: the user's, 0700, and on the real
// machine a size-capped tmpfs like logind's. Without the cap the folder is not left behind.
fileio::UniqueFd makeUserFolder(int parentFd, const std::string& name, uid_t uid) {
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
        // Made meanwhile (by logind): used only if it passes as any found folder does.
        return fileio::UniqueFd(
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    fileio::UniqueFd folder(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const gid_t gid = primaryGroup(uid).value_or(static_cast<gid_t>(uid));
    bool sound = folder.valid() && ::fchown(folder.get(), uid, gid) == 0 && ::fchmod(folder.get(), 0700) == 0;
    if (sound && paths::root().empty()) {
        sound = capUserRuntimeFolder(folder.get(), uid, gid);
        // The open descriptor is the folder under the mount: the user's file system is reached anew.
        if (sound)
            folder.reset(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!sound) {
        const int saved = errno;
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        errno = saved;
        return {};
    }
    return folder;
}

// Empties a folder held open without following any link in it. Folders nested deeper than depth
// are left where they are, and so is whatever remains once budget entries were looked at: a
// process still writing there cannot keep root at it, however it nests its folders.
void removeContents(int folderFd, int depth, size_t& budget) {
    DIR* dir = ::fdopendir(::dup(folderFd));
    if (!dir) return;
    // Entries removed while reading may hide others: passes go on while they remove something.
    bool removed = true;
    for (int pass = 0; removed && pass < 8 && budget > 0; ++pass) {
        removed = false;
        ::rewinddir(dir);
        while (budget > 0) {
            dirent* entry = ::readdir(dir);
            if (!entry) break;
            --budget;
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
                removed = true;
                continue;
            }
            if (errno != EISDIR || depth <= 0) continue;
            fileio::UniqueFd sub(
                ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) continue;
            removeContents(sub.get(), depth - 1, budget);
            removed = ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 || removed;
        }
    }
    ::closedir(dir);
}

// Users' folders of an older release lay in <runtime>/user, a folder any user could make entries
// in. Root moves that tree aside, out of the users' reach, and removes it.
void removeLegacyUserTree(int runtimeFd) {
    constexpr const char* kLegacy = "user";
    struct stat st {};
    if (::fstatat(runtimeFd, kLegacy, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(runtimeFd, kLegacy, 0);
        return;
    }
    const std::string aside = ".user.removed." + std::to_string(::getpid()) + "." +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    if (::renameat(runtimeFd, kLegacy, runtimeFd, aside.c_str()) != 0) return;
    fileio::UniqueFd tree(
        ::openat(runtimeFd, aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree.valid()) return;
    ::fchmod(tree.get(), 0700);
    // An older release kept a few sockets and lock files a user; what is left past this many
    // entries stays aside, root's alone, until the runtime folder is emptied at the next boot.
    size_t budget = 65536;
    removeContents(tree.get(), 32, budget);
    ::unlinkat(runtimeFd, aside.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool capUserRuntimeFolder(int folderFd, uid_t uid, gid_t gid) {
    // logind's defaults: a tenth of the memory, one inode per 4 KiB.
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const unsigned long long size =
        pages > 0 && pageSize > 0 ? static_cast<unsigned long long>(pages) * pageSize / 10 : 64ull << 20;
    const std::string options = "mode=0700,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid) +
                                ",size=" + std::to_string(size) + ",nr_inodes=" + std::to_string(size / 4096);
    // The mount point is the folder held open, whatever its path leads to by now.
    const std::string target = "/proc/self/fd/" + std::to_string(folderFd);
    return ::mount("tmpfs", target.c_str(), "tmpfs", MS_NODEV | MS_NOSUID, options.c_str()) == 0;
}

fileio::UniqueFd openUserRuntimeFolder(uid_t uid, bool create) {
    // Only root makes a user's folder; a user's own process finds it made by logind or by root.
    create = create && ::geteuid() == 0;
    fileio::UniqueFd parent = openUserParent(create);
    if (!parent.valid()) return {};
    const std::string name = std::to_string(uid);
    fileio::UniqueFd folder(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() && errno == ENOENT && create) folder = makeUserFolder(parent.get(), name, uid);
    // A link, a file or a folder of anybody else under the user's number is never used nor touched.
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        !notWritableByOthers(st))
        return {};
    return folder;
}

bool ensureRuntimeFolder() {
    if (!makeFolders(paths::runtimeFolder())) return false;
    if (::geteuid() == 0) {
        fileio::UniqueFd runtime(::open(paths::runtimeFolder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (runtime.valid()) removeLegacyUserTree(runtime.get());
    }
    return true;
}

namespace {

// The lock file of a name, 0600 and ours. A lock file of another mode or owner (left by an older
// release, or planted) may be held open by anybody: it is replaced, never locked.
fileio::UniqueFd openLockFile(int folderFd, const std::string& lockName) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        fileio::UniqueFd fd(
            ::openat(folderFd, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) {
            if (errno != ELOOP) return {};
            ::unlinkat(folderFd, lockName.c_str(), 0);
            continue;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return {};
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0600) return fd;
        struct stat now {};
        if (::fstatat(folderFd, lockName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
            ::unlinkat(folderFd, lockName.c_str(), 0);
        }
    }
    return {};
}

// Binds the socket file. Root binding in a user's folder (a supervisor holding a user's service)
// does it with this thread's filesystem uid set to the user's, so the file is born the user's and
// needs no chown or chmod by path, which the folder's owner could redirect meanwhile.
bool bindInScope(int fd, const SocketAddress& addr, const Scope& scope) {
    const bool asUser = scope.user && *scope.user != 0 && ::geteuid() == 0;
    if (!asUser) return ::bind(fd, addr.get(), addr.len) == 0;
    ::setfsuid(*scope.user);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != *scope.user) {
        ::setfsuid(0);
        errno = EPERM;
        return false;
    }
    const int rc = ::bind(fd, addr.get(), addr.len);
    const int saved = errno;
    ::setfsuid(0);
    errno = saved;
    return rc == 0;
}

}  // namespace

EndpointError endpointErrorOf(const core::ErrorValue& error) {
    return error.domain == kEndpointErrorDomain ? static_cast<EndpointError>(error.code)
                                                : EndpointError::SystemError;
}

ConnectError connectErrorOf(const core::ErrorValue& error) {
    return error.domain == kConnectErrorDomain ? static_cast<ConnectError>(error.code)
                                               : ConnectError::SystemError;
}

core::Result<std::unique_ptr<ListeningEndpoint>> ListeningEndpoint::open(ServiceKind kind,
                                                                         std::string_view name, bool rootOnly,
                                                                         const Scope& scope) {
    std::string file = socketFileName(kind, name);
    if (file.empty()) return endpointError(EndpointError::InvalidName);
    std::unique_ptr<ListeningEndpoint> ep(new ListeningEndpoint());
    // Nobody else sees the endpoint yet; the lock ends before a failure destroys it.
    core::MutexLock hold(ep->mutex_);
    ep->path_ = socketPath(kind, name, scope);
    ep->file_ = file;
    ep->rootOnly_ = rootOnly;

    // A supervisor holds the name and handed its socket over: serve on it as it is.
    if (fileio::UniqueFd inherited = takeInheritedListener(kind, name)) {
        ep->listenFd_ = std::move(inherited);
        ep->adopted_ = true;
        return ep;
    }

    if (scope.user) {
        ep->folderFd_ = openUserRuntimeFolder(*scope.user, true);
    } else if (ensureRuntimeFolder()) {
        ep->folderFd_ = openFolder(paths::runtimeFolder());
    }
    if (!ep->folderFd_.valid()) return endpointError(EndpointError::SystemError);
    int folder = ep->folderFd_.get();

    // The lock, not the socket file, says who holds the name: the kernel drops it when its
    // holder dies, so a socket file without a locked lock file is stale.
    ep->lockFd_ = openLockFile(folder, file + ".lock");
    if (!ep->lockFd_.valid()) return endpointError(EndpointError::SystemError);
    while (::flock(ep->lockFd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return endpointError(errno == EWOULDBLOCK ? EndpointError::NameHeld : EndpointError::SystemError);
    }
    ep->released_ = false;  // from here on the socket file is ours to remove
    if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT)
        return endpointError(EndpointError::SystemError);

    ep->listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    SocketAddress addr;
    if (!ep->listenFd_.valid() || !addr.set(folder, file) || !bindInScope(ep->listenFd_.get(), addr, scope))
        return endpointError(EndpointError::SystemError);
    // The mode is set before listen(), so nobody can connect through a wider mode in between. In
    // a user's scope the user's 0700 folder keeps the others out.
    bool modeSet = scope.user || ::fchmodat(folder, file.c_str(), rootOnly ? 0600 : 0666, 0) == 0;
    if (!modeSet || ::listen(ep->listenFd_.get(), SOMAXCONN) != 0) {
        core::ErrorValue error = endpointError(EndpointError::SystemError);
        ::unlinkat(folder, file.c_str(), 0);
        return error;
    }
    return ep;
}

void ListeningEndpoint::releaseName() {
    core::MutexLock lock(mutex_);
    if (released_) return;
    released_ = true;
    ::unlinkat(folderFd_.get(), file_.c_str(), 0);
    lockFd_.reset();
}

void ListeningEndpoint::close() {
    releaseName();
    core::MutexLock lock(mutex_);
    listenFd_.reset();
}

ListeningEndpoint::~ListeningEndpoint() {
    close();
}

core::Result<fileio::UniqueFd> connectToService(ServiceKind kind, std::string_view name, Deadline deadline,
                                                const Scope& scope) {
    std::string file = socketFileName(kind, name);
    if (file.empty()) return connectError(ConnectError::InvalidName);
    // Root's folder is root's alone, so its sockets are addressed by path when the path fits; a
    // user's folder (or a deep test root) goes through the folder's descriptor.
    SocketAddress addr;
    fileio::UniqueFd folder;
    std::string rootPath = scope.user ? std::string() : paths::runtimeFolder() + "/" + file;
    if (!rootPath.empty() && rootPath.size() < sizeof addr.addr.sun_path) {
        addr.setPath(rootPath);
    } else {
        folder = scope.user ? openUserRuntimeFolder(*scope.user, false) : openFolder(paths::runtimeFolder());
        if (!folder.valid()) return connectError(ConnectError::NoSuchName);
        if (!addr.set(folder.get(), file)) return connectError(ConnectError::InvalidName);
    }
    // A socket file in a user's folder that is itself the user's (no link) was bound by the user's
    // service, or by root's supervisor holding it for the user until the service starts. The
    // connection goes to that very file, so what was checked is what is reached.
    fileio::UniqueFd socketFile;
    bool heldForUser = false;
    if (scope.user) {
        socketFile.reset(::openat(folder.get(), file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (socketFile.valid() && ::fstat(socketFile.get(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == *scope.user) {
            heldForUser = addr.setDescriptor(socketFile.get());
        }
        // Anything else there (a link, another account's file) is not the user's service: it is
        // not even connected to, so a user cannot have root open a connection to a socket of
        // the user's choosing.
        if (!heldForUser) return connectError(ConnectError::NoSuchName);
    }
    fileio::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return connectError(ConnectError::SystemError);
    for (bool first = true;; first = false) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A time-out of zero still gets one try at a service that is ready at once.
            if (!first) return connectError(ConnectError::TimedOut);
            left = std::chrono::microseconds(1000);
        }
        // A blocking connect to a full backlog waits for the send time-out, then fails with EAGAIN.
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd.get(), addr.get(), addr.len) == 0) break;
        switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
            case ETIMEDOUT:
            case EINPROGRESS:
                return connectError(ConnectError::TimedOut);
            case ENOENT:
            case ECONNREFUSED:
            case EACCES:
            case EPERM:
            case ENOTDIR:
            case ENOTSOCK:
            case EPROTOTYPE:
            case ELOOP:
                return connectError(ConnectError::NoSuchName);
            default:
                return connectError(ConnectError::SystemError);
        }
    }
    // A user's service is that user's own, or held for the user by root's supervisor in a socket
    // file of the user's: a socket file that leads elsewhere is not it.
    if (scope.user) {
        auto cred = peerCredentials(fd.get());
        if (!cred || (cred->uid != *scope.user && !(heldForUser && cred->uid == 0)))
            return connectError(ConnectError::NoSuchName);
    }
    // The send time-out set for connecting stays: every send of this layer is non-blocking.
    return fd;
}

namespace {

core::Mutex inheritedMutex;
std::set<int> inheritedTaken GUARDED_BY(inheritedMutex);

}  // namespace

fileio::UniqueFd takeInheritedListener(ServiceKind kind, std::string_view name) {
    std::string wanted = socketFileName(kind, name);
    if (wanted.empty()) return {};
    core::MutexLock lock(inheritedMutex);
    const char* pidText = ::getenv("LISTEN_PID");
    const char* countText = ::getenv("LISTEN_FDS");
    const char* namesText = ::getenv("LISTEN_FDNAMES");
    if (!pidText || !countText || !namesText) return {};
    char* end = nullptr;
    errno = 0;
    long long pid = std::strtoll(pidText, &end, 10);
    if (errno || end == pidText || *end || pid != ::getpid()) return {};
    errno = 0;
    long long count = std::strtoll(countText, &end, 10);
    if (errno || end == countText || *end || count <= 0 || count > 4096) return {};
    std::string_view names(namesText);
    for (long long i = 0; i < count; ++i) {
        size_t colon = names.find(':');
        std::string_view entry = names.substr(0, colon);
        names = colon == std::string_view::npos ? std::string_view{} : names.substr(colon + 1);
        int fd = 3 + static_cast<int>(i);
        if (inheritedTaken.count(fd)) continue;
        // None of them is meant for this process's children.
        int fdFlags = ::fcntl(fd, F_GETFD);
        if (fdFlags >= 0 && !(fdFlags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
        if (entry != wanted) continue;
        // It must be a listening stream socket, not whatever happens to sit at that number.
        struct stat st {};
        int listening = 0, type = 0;
        socklen_t len = sizeof listening, tlen = sizeof type;
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) {
            continue;
        }
        inheritedTaken.insert(fd);
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
        return fileio::UniqueFd(fd);
    }
    return {};
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd_.get(), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

}  // namespace ravaviza::ipc
