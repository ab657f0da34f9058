// The failed-report cache of DataReportManager: one encrypted file per report the server did not
// accept, sent again by the service's timer, at most six a pass.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/logger/LogSink.h"
#include "common/logger/LogWriter.h"
#include "framework/cipher/AesString.h"
#include "framework/encoding/DateUtil.h"
#include "framework/process/FileManager.h"
#include "platform/core/FileIO.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "report/DataReportManager.h"

namespace ravaviza {

using calix::FileManager;
using common::processLog;

namespace fs = std::filesystem;

namespace {

constexpr common::LogWriter logLine{common::processLog};
constexpr std::string_view kTemporaryPrefix = ".save-";

// The pid a temporary's name carries ("<prefix><pid>-<name>"), or nothing.
std::optional<pid_t> temporaryWriter(const std::string& name) {
    if (name.rfind(kTemporaryPrefix, 0) != 0) return std::nullopt;
    const size_t start = kTemporaryPrefix.size();
    const size_t dash = name.find('-', start);
    if (dash == std::string::npos || dash == start || dash - start > 9) return std::nullopt;
    pid_t pid = 0;
    for (size_t i = start; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// A folder in the cache cannot be removed like a file; it gets a hidden name, which the listing
// of cache files skips, and stays for a person to look at.
void moveFolderAside(int dirFd, const std::string& name) {
    if (const auto aside = fileio::moveAside(dirFd, name, "." + name + ".damaged"))
        logLine("[DataReportManager] cache entry " + name + " is a folder; moved it aside to " + *aside);
}

bool processRuns(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A type that can stand in a file name of the folder (no "/", no NUL, not empty, bounded).
bool typeFitsFileName(const std::string& type) {
    if (type.empty() || type.size() > 200) return false;
    for (char c : type)
        if (c == '/' || c == '\0') return false;
    return true;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads a cache file that is a regular file (a symlink is not followed), at most limit bytes.
std::optional<std::string> readCacheFile(int dirFd, const std::string& name, size_t limit,
                                         dispatch::WallTime* modified) {
    const fileio::UniqueFd file(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    const int fd = file.get();
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
        *modified = dispatch::WallTime(std::chrono::duration_cast<dispatch::WallTime::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        bool ok = true;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (ok) out = std::move(text);
    }
    return out;
}

}  // namespace

std::string DataReportManager::cacheDirectory() {
    return paths::under("/Library/Logs/RavAviza/v5/cache");
}

std::string DataReportManager::cacheKey(const std::string& type, const std::string& fileName) {
    return type + "|" + fileName;
}

std::string DataReportManager::reportTypeOfCacheFile(const std::string& fileName) {
    // The time stamp holds no "-", so the type is everything after the first one: a type that
    // itself holds "-" is read back whole.
    const size_t dash = fileName.find('-');
    return dash == std::string::npos ? fileName : fileName.substr(dash + 1);
}

void DataReportManager::saveUploadDataToLocalCache(const std::string& body, const std::string& type) {
    core::MutexLock lock(cacheMutex_);
    const fs::path folder(cacheFolder_);
    FileManager::sharedInstance().createDirectoryWithName(folder.filename(), folder.parent_path());
    if (!typeFitsFileName(type)) {
        logLine("[DataReportManager]save upload failed content failed...");
        return;
    }
    std::string stamp;
    for (char c : date::currentDateString(now()))
        if (c != ':' && c != '-' && c != ' ') stamp += c;

    const fileio::UniqueFd folderFd(
        ::open(cacheFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) {
        logLine("[DataReportManager]save upload failed content failed...");
        return;
    }
    const int dirFd = folderFd.get();
    // Two failures of a type in one second (the two halves of a split report) get names of their
    // own: the first keeps the plain name, later ones a counter after the stamp. The file is
    // written under a temporary name and linked to its name only when that name is free.
    bool saved = false;
    for (int n = 0; n < 1000 && !saved; ++n) {
        const std::string name = stamp + (n ? "_" + std::to_string(n) : std::string()) + "-" + type;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        const auto encrypted = UrlEncode::aes256_encrypt(body, cacheKey(type, name));
        if (!encrypted) {
            logLine("[DataReportManager] encrypt upload content failed...");
            break;
        }
        const std::string temp = std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + name;
        fileio::UniqueFd file(
            ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            logLine("[DataReportManager]save upload failed content failed...");
            break;
        }
        const bool written = writeAll(file.get(), *encrypted) && ::fsync(file.get()) == 0;
        file.reset();
        if (!written) {
            ::unlinkat(dirFd, temp.c_str(), 0);
            logLine("[DataReportManager]save upload failed content failed...");
            break;
        }
        const int linked = ::linkat(dirFd, temp.c_str(), dirFd, name.c_str(), 0);
        const int linkError = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        if (linked == 0) {
            saved = true;
            logLine("[DataReportManager] save upload failed content success... (null)");
        } else if (linkError != EEXIST) {
            logLine("[DataReportManager]save upload failed content failed...");
            break;
        }
    }
}

void DataReportManager::removeLeftOverTemporaries() {
    const fileio::UniqueFd folderFd(
        ::open(cacheFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) return;
    const int dirFd = folderFd.get();
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* entry = ::readdir(dir)) {
            if (temporaryWriter(entry->d_name)) names.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    const auto cutoff = std::chrono::system_clock::now() - kCacheTemporaryLifetime;
    size_t removed = 0;
    for (const std::string& name : names) {
        const pid_t writer = *temporaryWriter(name);
        struct stat st {};
        if (writer == ::getpid() || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A live pid may be another process that took a dead writer's number: age decides then.
        if (processRuns(writer) && modified > cutoff) continue;
        if (S_ISDIR(st.st_mode)) {
            moveFolderAside(dirFd, name);
        } else if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    if (removed > 0)
        logLine("[DataReportManager] removed " + std::to_string(removed) + " cache temporar" +
                (removed == 1 ? "y" : "ies") + " left by a writer that stopped");
}

void DataReportManager::reuploadLocalCacheData() {
    logLine("start reupload local cache data...");
    const fs::path folder(cacheFolder_);
    FileManager::sharedInstance().createDirectoryWithName(folder.filename(), folder.parent_path());
    const fileio::UniqueFd folderFd(
        ::open(cacheFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) return;
    const int dirFd = folderFd.get();
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(dirFd))) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!name.empty() && name[0] != '.') names.push_back(name);
        }
        ::closedir(dir);
    }
    if (requestHead()->empty()) setRequestHead();

    size_t handled = 0;
    for (const std::string& name : names) {
        if (handled == kMaxResendPerPass) break;
        {
            // A file still being sent by an earlier pass is left to that pass; this pass claims
            // the file before reading it, so two passes never both take it.
            core::MutexLock lock(cacheMutex_);
            if (!inFlight_.insert(name).second) continue;
        }
        auto release = [&] {
            core::MutexLock lock(cacheMutex_);
            inFlight_.erase(name);
        };
        ++handled;
        const std::string type = reportTypeOfCacheFile(name);
        dispatch::WallTime modified{};
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            // Else it would take a slot of every pass.
            moveFolderAside(dirFd, name);
            release();
            continue;
        }
        const auto text = readCacheFile(dirFd, name, kMaxCacheFileBytes, &modified);
        if (!text || text->empty()) {
            ::unlinkat(dirFd, name.c_str(), 0);
            logLine("[DataReportManager] remove local cache data,because content length is null or zero ...");
            release();
            continue;
        }
        const auto body = UrlEncode::aes256_decrypt(*text, cacheKey(type, name));
        if (!body) {
            ::unlinkat(dirFd, name.c_str(), 0);
            logLine("[DataReportManager] reupload local cache data decrypt failed... remove from local");
            release();
            continue;
        }
        const auto model = getUploadState(type);
        if (!model) {
            release();  // kept until the type is enabled again
            continue;
        }
        uploadDataRequest(*body, model->url, [this, name, modified](const UploadResult& result) {
            const std::string path = cacheFolder_ + "/" + name;
            std::error_code ec;
            if (result.transportError) {
                logLine("[reuploadLocalCacheData] reupload local cache failed,error:" + result.errorText +
                        " (" + std::to_string(result.errorCode) + ")");
                if (result.errorCode == kEncodeFailedCode ||
                    std::chrono::abs(now() - modified) > kCacheLifetime)
                    fs::remove(path, ec);
            } else {
                const std::string response = "status " + std::to_string(result.status);
                if (result.data) {
                    logLine("[reuploadLocalCacheData] url response: " + response +
                            ":  responseObject: " + *result.data);
                } else {
                    logLine("[reuploadLocalCacheData] url response: " + response);
                }
                fs::remove(path, ec);
            }
            core::MutexLock lock(cacheMutex_);
            inFlight_.erase(name);
        });
    }
}

}  // namespace ravaviza
