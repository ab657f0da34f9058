// Where local services live and how their sockets are opened: one Unix-domain stream socket per
// service name in the runtime folder, guarded by a lock file so that one live process holds a name.
//
// Root's services live in the runtime folder itself (root's, 0755). Each user's services live in
// that user's runtime folder, /run/user/<uid>: logind makes it (0700, the user's, on a size-capped
// tmpfs) in a parent only root may write, so no other user can make, shadow or block it. Where
// logind has not made it, root makes it the same way; a user's process never makes it. A folder is
// used only when it is a real folder (no link) owned by the user its name gives and not writable
// by group or others, reached through descriptors.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Framing.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::ipc {

// The three faces keep separate name spaces, so a port and a connection may share a name.
enum class ServiceKind { MessagePort, Connection, Xpc };

// Whose services a name belongs to: root's (the default), or one user's.
struct Scope {
    std::optional<uid_t> user;  // empty: root's
    static Scope root() { return {}; }
    static Scope ofUser(uid_t uid) { return Scope{uid}; }
    bool isRoot() const { return !user.has_value(); }
    bool operator==(const Scope&) const = default;
};

// The scope of the user signed in at the console; nothing when nobody is.
std::optional<Scope> consoleUserScope();

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials the peer of a connected socket had when it connected.
std::optional<PeerCredentials> peerCredentials(int fd);

// The socket file name of a service: "<kind>.<name>" with bytes outside [A-Za-z0-9._-] written
// as %XX. Message-port names fold to lower case, because their names compare ignoring case.
// Empty when the name is empty.
std::string socketFileName(ServiceKind kind, std::string_view name);

// The socket's full path in the scope's folder; empty when the name is empty.
std::string socketPath(ServiceKind kind, std::string_view name, const Scope& scope = {});

// The listening socket a supervisor handed this process for the service, as socket activation
// does: fds from 3 on, LISTEN_PID = this process, LISTEN_FDS = their count, LISTEN_FDNAMES = their
// socket file names (socketFileName) joined with ':'. Each is handed out once, close-on-exec and
// non-blocking; empty when none was handed over under that name.
fileio::UniqueFd takeInheritedListener(ServiceKind kind, std::string_view name);

enum class EndpointError { None, InvalidName, NameHeld, SystemError };

// The failures of this layer: domain kEndpointErrorDomain with an EndpointError as the code, or
// kConnectErrorDomain with a ConnectError; the text says what went wrong (a system error's own
// text for SystemError).
inline constexpr const char* kEndpointErrorDomain = "ipc.endpoint";
inline constexpr const char* kConnectErrorDomain = "ipc.connect";
EndpointError endpointErrorOf(const core::ErrorValue& error);

// A registered service name: the listening socket and the lock that holds the name.
// Root-only services get a 0600 socket file, the others 0666 (their peers may be users); a user's
// services are kept from others by the user's 0700 folder. Lock files are 0600: only a server
// may take them.
class ListeningEndpoint {
  public:
    // Registers the name. A listener inherited for it (takeInheritedListener) is adopted first:
    // the supervisor that handed it over owns the name, so an adopted endpoint takes no lock and
    // never removes the socket file. Otherwise a socket file left by a process that died is
    // reclaimed, and a name that a live process holds gives NameHeld.
    static core::Result<std::unique_ptr<ListeningEndpoint>> open(ServiceKind kind, std::string_view name,
                                                                 bool rootOnly, const Scope& scope = {});
    ~ListeningEndpoint();
    ListeningEndpoint(const ListeningEndpoint&) = delete;
    ListeningEndpoint& operator=(const ListeningEndpoint&) = delete;

    // The listening socket (non-blocking).
    int fd() const {
        core::MutexLock lock(mutex_);
        return listenFd_.get();
    }
    const std::string& path() const { return path_; }
    bool rootOnly() const { return rootOnly_; }
    // True when the listener was inherited rather than made here.
    bool adopted() const { return adopted_; }

    // Removes the socket file and gives the name up at once, from any thread, so that new
    // clients find no such name and another server may register it. The listening socket stays
    // open until destruction, for clients already queued on it. An adopted endpoint keeps the
    // name where it is: its owner just stops accepting.
    void releaseName();

    // Gives the name up and closes the listening socket, so clients still queued on it learn
    // that the service went away.
    void close();

  private:
    ListeningEndpoint() = default;
    // Set by open() and read-only after it.
    std::string path_;
    bool rootOnly_ = false;
    bool adopted_ = false;
    std::string file_;  // the socket file's name in the folder

    // Released from any thread, while the serving thread reads fd().
    mutable core::Mutex mutex_;
    bool released_ GUARDED_BY(mutex_) = true;  // until the name is held
    fileio::UniqueFd folderFd_
        GUARDED_BY(mutex_);  // the scope's folder: the socket and lock file go through it
    fileio::UniqueFd lockFd_ GUARDED_BY(mutex_);
    fileio::UniqueFd listenFd_ GUARDED_BY(mutex_);
};

enum class ConnectError { None, InvalidName, NoSuchName, TimedOut, SystemError };
ConnectError connectErrorOf(const core::ErrorValue& error);

// Connects to a service, waiting for a full backlog no later than the deadline. NoSuchName: no
// socket file, nobody listening on it, or no permission to use it. In a user's scope the folder
// must be that user's and the service must run as that user, or be held for it by root's
// supervisor in a socket file of the user's (not a link). The socket keeps the time left for
// connecting as its SO_SNDTIMEO; this layer itself only sends without blocking.
core::Result<fileio::UniqueFd> connectToService(ServiceKind kind, std::string_view name, Deadline deadline,
                                                const Scope& scope = {});

// Creates the runtime folder (0755) and its missing parents. Root also removes the users' folders
// an older release kept in <runtime>/user, never following a link in them.
bool ensureRuntimeFolder();

// Opens the runtime folder of a user's services (O_DIRECTORY). With create, root makes it when it
// is missing, owned by the user with mode 0700 (a user's own process never makes it). Invalid
// when it is missing, a link, not the user's, or writable by group or others.
fileio::UniqueFd openUserRuntimeFolder(uid_t uid, bool create);

// Mounts a tmpfs capped as logind caps the users' runtime folders on the folder held open, owned
// by uid:gid with mode 0700, so that what the user writes there cannot fill the file system it
// lies on. Root makes folders this way only under the real root; tests of a temporary root call
// it directly.
bool capUserRuntimeFolder(int folderFd, uid_t uid, gid_t gid);

// A non-blocking event file descriptor for waking a poll loop from another thread.
class Waker {
  public:
    Waker();
    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    void wake();

  private:
    fileio::UniqueFd fd_;
};

}  // namespace ravaviza::ipc
