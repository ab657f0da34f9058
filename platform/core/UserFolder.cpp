#include "UserFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "FileIO.h"

namespace ravaviza::fileio {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool ownedDirectory(int fd, uid_t uid) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool actingForAnotherUser(uid_t uid) {
    return ::geteuid() == 0 && uid != 0;
}

std::string temporaryName(const std::string& name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    uint64_t r = random();
    for (int i = 0; i < 10; ++i, r /= 36) suffix += digits[r % 36];
    return "." + name + ".tmp." + suffix;
}

}  // namespace

bool UserFolder::plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::optional<UserFolder> UserFolder::open(const std::string& home,
                                           const std::vector<std::string>& components, Owner owner,
                                           bool create) {
    UniqueFd dir(::open(home.c_str(), kDirFlags));
    if (!dir || !ownedDirectory(dir.get(), owner.uid)) return std::nullopt;
    for (const std::string& name : components) {
        if (!plainName(name)) return std::nullopt;
        UniqueFd next(::openat(dir.get(), name.c_str(), kDirFlags));
        if (!next && errno == ENOENT && create && ::mkdirat(dir.get(), name.c_str(), 0755) == 0) {
            next.reset(::openat(dir.get(), name.c_str(), kDirFlags));
            // The folder root just made goes to its user; whatever else now stands under the name
            // fails the owner check below.
            struct stat st {};
            if (next && actingForAnotherUser(owner.uid) && ::fstat(next.get(), &st) == 0 && st.st_uid == 0 &&
                ::fchown(next.get(), owner.uid, owner.gid) != 0) {
                next.reset();
            }
        }
        dir = std::move(next);
        if (!dir || !ownedDirectory(dir.get(), owner.uid)) return std::nullopt;
    }
    return UserFolder(std::move(dir), owner);
}

bool UserFolder::contains(const std::string& name) const {
    struct stat st {};
    return plainName(name) && ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::vector<uint8_t>> UserFolder::readFile(const std::string& name, size_t maxBytes) const {
    if (!plainName(name)) return std::nullopt;
    // Non-blocking: a FIFO under the name must not hang root.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner_.uid &&
        static_cast<size_t>(st.st_size) <= maxBytes) {
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        bool ok = true;
        for (;;) {
            ssize_t r = ::read(fd.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || bytes.size() + static_cast<size_t>(r) > maxBytes) {
                ok = false;
                break;
            }
            if (r == 0) break;
            bytes.insert(bytes.end(), buf, buf + r);
        }
        if (ok) out = std::move(bytes);
    }
    return out;
}

bool UserFolder::writeFileAtomically(const std::string& name, std::span<const uint8_t> bytes,
                                     mode_t mode) const {
    if (!plainName(name)) return false;
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = temporaryName(name);
        fd.reset(
            ::openat(fd_.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return false;
    }
    if (!fd) return false;
    bool ok = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0;
    if (ok && actingForAnotherUser(owner_.uid)) ok = ::fchown(fd.get(), owner_.uid, owner_.gid) == 0;
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (ok && ::renameat(fd_.get(), tmp.c_str(), fd_.get(), name.c_str()) == 0) {
        ::fsync(fd_.get());
        return true;
    }
    ::unlinkat(fd_.get(), tmp.c_str(), 0);
    return false;
}

bool UserFolder::removeFile(const std::string& name) const {
    return plainName(name) && ::unlinkat(fd_.get(), name.c_str(), 0) == 0;
}

UserFolder::Handover UserFolder::giveFolderToOwner(const std::string& name) const {
    Handover handover;
    if (!plainName(name)) return handover;
    const UniqueFd folder(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Only a folder root made, on the owner's own file system: the owner can rename any folder of
    // theirs, or another user's from a folder of theirs, under the name, and none is handed over.
    struct stat st {};
    struct stat here {};
    if (!folder || ::fstat(folder.get(), &st) != 0 || ::fstat(fd_.get(), &here) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != 0 || owner_.uid == 0 || st.st_dev != here.st_dev)
        return handover;
    handover.previousOwner = st.st_uid;
    if (::fchown(folder.get(), owner_.uid, owner_.gid) == 0) {
        handover.outcome = Handover::Outcome::Given;
    } else {
        handover.outcome = Handover::Outcome::Failed;
        handover.error = errno;
    }
    return handover;
}

}  // namespace ravaviza::fileio
