// Small helpers shared by the tests: whole-file reads, process state and loopback ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ravaviza::testsupport {

// Whether the build runs under AddressSanitizer or ThreadSanitizer (gcc says so by macros, clang
// by __has_feature).
#if defined(__has_feature)
#define RAVAVIZA_HAS_FEATURE(name) __has_feature(name)
#else
#define RAVAVIZA_HAS_FEATURE(name) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || RAVAVIZA_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || RAVAVIZA_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// False in a build under a sanitizer: AddressSanitizer's allocator keeps freed blocks in
// quarantine, and both add shadow memory, so a process's resident figures there say nothing about
// the product's own use. Memory bounds are checked in the plain build.
inline constexpr bool kMemoryFiguresMeaningful = !kAddressSanitizer && !kThreadSanitizer;

// The whole file as bytes in a string; empty when it cannot be read. Streaming the buffer keeps
// read errors (a /proc entry whose process just ended) from throwing.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// How many of this process's descriptors are of one kind, by the name /proc/self/fd gives them
// ("anon_inode:inotify", "anon_inode:[pidfd]").
inline size_t descriptorsOf(const std::string& kind) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() == kind) ++count;
    }
    return count;
}

// Polls the condition until it holds or the limit passes; true when it held. The default limit
// is far above what a loaded two-processor machine needs: it only bounds a failing test.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// For a supervisor a test forks, between fork and exec: it gets SIGTERM (and stops its jobs in
// order) when the test process ends, even killed at a time limit, instead of running on beside
// the rest of the suite. `test` is the test's pid, read before the fork.
inline void stopWithTest(pid_t test) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != test) ::_exit(1);  // the test ended before the call took
}

// The process exists and is not a zombie.
inline bool alive(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The program a process runs (the link text of /proc/<pid>/exe); empty when it cannot be read.
inline std::string exeOf(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Runs file with argv, as user when given, and returns once the child has left the test's own
// program (-1 when it could not fork or never did).
inline pid_t startProgram(const std::string& file, std::vector<std::string> argv,
                          std::optional<uid_t> user = std::nullopt) {
    const std::string self = exeOf(::getpid());
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(file.c_str(), args.data());
        ::_exit(127);
    }
    eventually([&] {
        const std::string exe = exeOf(pid);
        return !exe.empty() && exe != self;
    });
    return pid;
}

// Makes base and each of parts below it (parts begin with "/"), every one owned by uid:gid, as
// a user's own folders are.
inline bool makeOwnedFolders(const std::string& base, std::initializer_list<const char*> parts, uid_t uid,
                             gid_t gid) {
    std::string path = base;
    std::filesystem::create_directories(path);
    if (::chown(path.c_str(), uid, gid) != 0) return false;
    for (const char* part : parts) {
        path += part;
        std::filesystem::create_directories(path);
        if (::chown(path.c_str(), uid, gid) != 0) return false;
    }
    return true;
}

// A loopback port nothing listens on.
inline int closedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(s);
    return port;
}

// A socket listening on a free loopback port, whose number goes to *port; -1 when none could be
// made. Connections complete in the kernel whether or not the test serves them.
inline int loopbackListener(uint32_t* port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return listener;
}

// The address of the Unix socket at path; false when the path does not fit.
inline bool unixAddress(const std::string& path, sockaddr_un* addr) {
    if (path.size() >= sizeof addr->sun_path) return false;
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether something accepts connections on the Unix socket at path. A server's socket file appears
// when it binds, a moment before it listens, so the file alone does not say a client can connect.
inline bool unixSocketAccepts(const std::string& path) {
    sockaddr_un addr{};
    if (!unixAddress(path, &addr)) return false;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool accepted = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return accepted;
}

// A Unix socket file at path owned by owner, bound and left without a listener: where only the
// file's presence counts (a service manager's private socket). Its folders are made first.
inline bool socketFile(const std::string& path, uid_t owner) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    sockaddr_un addr{};
    if (!unixAddress(path, &addr)) return false;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return bound && ::lchown(path.c_str(), owner, owner) == 0;
}

}  // namespace ravaviza::testsupport
