#include "FileIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <random>
#include <string_view>

#include "UniqueFd.h"

namespace ravaviza::fileio {

namespace {

std::optional<std::vector<uint8_t>> readAll(int fd, size_t maxBytes) {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        if (out.size() + static_cast<size_t>(r) > maxBytes) return std::nullopt;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr size_t kTemporarySuffixLength = 6;  // the XXXXXX that mkostemp fills in

// "<name>.tmp.XXXXXX" with a non-empty name and six letters or digits, as mkostemp makes them.
bool isTemporaryName(std::string_view name) {
    if (name.size() <= kTemporaryInfix.size() + kTemporarySuffixLength) return false;
    const size_t infixAt = name.size() - kTemporarySuffixLength - kTemporaryInfix.size();
    if (name.substr(infixAt, kTemporaryInfix.size()) != kTemporaryInfix) return false;
    for (char c : name.substr(name.size() - kTemporarySuffixLength)) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

WriteProgress writeCounted(int fd, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    int failure = 0;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (w == 0) {  // nothing taken and no error: retrying would spin
            failure = EIO;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    WriteProgress progress;
    progress.written = bytes.size() - left;
    if (failure != 0) progress.status = core::errnoError(failure);
    return progress;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
    return writeCounted(fd, bytes).status.ok();
}

size_t removeStaleTemporaries(const std::string& folder, const timespec& before) {
    UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) return 0;
    const int dirFd = folderFd.get();
    const uid_t self = ::geteuid();
    size_t removed = 0;
    for (const std::string& name : namesIn(dirFd)) {
        if (!isTemporaryName(name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != self || !earlier(st.st_mtim, before)) continue;
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

std::vector<std::string> namesIn(int dirFd) {
    std::vector<std::string> names;
    UniqueFd listFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = listFd ? ::fdopendir(listFd.get()) : nullptr;
    if (!dir) return names;
    (void)listFd.release();  // the stream owns it now
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

namespace {

std::string utcStamp() {
    const time_t now = ::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Creates "<name>.tmp.XXXXXX" in the folder, as mkostemp would beside a path.
UniqueFd createTemporary(int dirFd, const std::string& name, std::string& tempName) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempName = name + std::string(kTemporaryInfix);
        for (size_t i = 0; i < kTemporarySuffixLength; ++i)
            tempName += kLetters[random() % (sizeof kLetters - 1)];
        UniqueFd fd(
            ::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

bool replaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode, bool sync,
                 std::string* movedAside) {
    if (movedAside) movedAside->clear();
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return false;
    std::string tempName;
    // Close-on-exec: a child started meanwhile by another thread must not inherit the file.
    UniqueFd fd = createTemporary(dir.get(), name, tempName);
    if (!fd) return false;
    bool ok = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0 && (!sync || ::fsync(fd.get()) == 0);
    ok = fd.close() && ok;
    if (ok) {
        // A folder in the way would refuse every write for good, and a link or FIFO is nothing
        // this file should be: whatever is not a regular file is kept aside, not deleted.
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            const auto aside = moveAside(dir.get(), name, name + ".damaged");
            if (aside && movedAside) *movedAside = *aside;
        }
        if (::renameat(dir.get(), tempName.c_str(), dir.get(), name.c_str()) == 0) {
            if (sync) ::fsync(dir.get());
            return true;
        }
    }
    ::unlinkat(dir.get(), tempName.c_str(), 0);
    return false;
}

}  // namespace

std::optional<std::string> moveAside(int dirFd, const std::string& name, const std::string& asideStem) {
    const std::string stamp = utcStamp();
    for (int n = 0; n < 100; ++n) {
        std::string target = asideStem + "-" + stamp + (n ? "-" + std::to_string(n) : std::string());
        if (::renameat2(dirFd, name.c_str(), dirFd, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                         std::string* movedAside) {
    return replaceFile(path, bytes, mode, true, movedAside);
}

bool replaceFileUnsynced(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    return replaceFile(path, bytes, mode, false, nullptr);
}

bool writeFileAtomically(const std::string& path, const std::string& text, mode_t mode,
                         std::string* movedAside) {
    return writeFileAtomically(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode,
        movedAside);
}

FileStamp stampAt(int dirFd, const std::string& name, bool followLinks) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return {};
    auto ns = [](const timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
    };
    return {true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t maxBytes) {
    // Non-blocking open: a FIFO at path must not hang the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    return readAll(fd.get(), maxBytes);
}

std::optional<std::vector<uint8_t>> readUserFile(const std::string& path, std::optional<uid_t> expectedOwner,
                                                 size_t maxBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        (!expectedOwner || st.st_uid == *expectedOwner) && static_cast<size_t>(st.st_size) <= maxBytes) {
        return readAll(fd.get(), maxBytes);
    }
    return std::nullopt;
}

bool ownedOnlyBy(const std::string& path, PathKind kind, uid_t owner, bool followLinks) {
    auto components = [](std::string_view text, std::deque<std::string>& into) {
        std::deque<std::string> parts;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('/', at), text.size());
            if (end > at) parts.emplace_back(text.substr(at, end - at));
            at = end + 1;
        }
        into.insert(into.begin(), parts.begin(), parts.end());
    };
    auto ownersOnly = [owner](const struct stat& st, bool last) {
        if (st.st_uid != 0 && st.st_uid != owner) return false;
        // Others may write to a folder on the way only when it is sticky: they cannot rename
        // the owners' entries there.
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return !othersWrite || (!last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
    };
    if (path.empty() || path.front() != '/') return false;
    std::deque<std::string> rest;
    components(path, rest);
    UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || !ownersOnly(st, rest.empty())) return false;
    if (rest.empty()) return kind == PathKind::Folder;
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        const bool last = rest.empty();
        if (name == "." || name == "..") {
            if (!followLinks) return false;
            if (name == "..") dir = UniqueFd(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir) return false;
            if (last) return kind == PathKind::Folder && ::fstat(dir.get(), &st) == 0 && ownersOnly(st, true);
            continue;
        }
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            // The link lies in a folder checked already; where it points is checked in turn. Its
            // owner may change where it points (in a sticky folder, by replacing it), so it too
            // must be one of the owners.
            if (!followLinks || ++links > 40 || (st.st_uid != 0 && st.st_uid != owner)) return false;
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
            const std::string_view text(target, static_cast<size_t>(n));
            components(text, rest);
            if (text.front() == '/') dir = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir) return false;
            if (rest.empty()) return kind == PathKind::Folder;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            dir =
                UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir || ::fstat(dir.get(), &st) != 0 || !ownersOnly(st, last)) return false;
            if (last) return kind == PathKind::Folder;
            continue;
        }
        return last && kind == PathKind::File && S_ISREG(st.st_mode) && ownersOnly(st, true);
    }
    return false;
}

}  // namespace ravaviza::fileio
