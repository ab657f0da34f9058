#include "ZemLogReportManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "common/device/ITDevice.h"
#include "common/device/NetworkCardInfoManager.h"
#include "common/logger/LogWriter.h"
#include "framework/encoding/DateUtil.h"
#include "framework/encoding/MD5.h"
#include "platform/core/FileIO.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/UserFolder.h"
#include "platform/paths/Paths.h"
#include "platform/sysinfo/ConsoleUser.h"
#include "proto/ZemLogText.h"

namespace ravaviza {

using common::ITDevice;
using common::NetworkCardInfoManager;
using common::processLog;

namespace fs = std::filesystem;

namespace {

constexpr common::LogWriter logLine{common::processLog};

std::string v5Folder() {
    return paths::localLibraryFolder() + "/Logs/RavAviza/v5";
}

// What the copy of a user's folder may still take.
struct CopyBudget {
    uint64_t bytes;
    size_t entries = 10'000;
};

// Copies the folders and regular files below dirfd into dest, never following a link: the
// user owns the source and could point a link at any file of the machine. A file is copied only
// when it is the user's and has no other name, so a hard link to another owner's file is left
// out too. What cannot be copied is left out; the last failure is the one told.
core::Result<void> copyUserTree(int dirfd, const std::string& dest, uid_t user, CopyBudget& budget,
                                int depth) {
    if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST)
        return core::errnoError(errno, dest + ": " + std::strerror(errno));
    fileio::UniqueFd listFd(::dup(dirfd));
    DIR* dir = listFd ? ::fdopendir(listFd.get()) : nullptr;
    if (!dir) return core::errnoError(errno, std::string("cannot list the folder: ") + std::strerror(errno));
    (void)listFd.release();  // the stream owns it now
    core::Result<void> result;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (budget.entries == 0 || budget.bytes == 0) break;
        --budget.entries;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= 16) continue;
            const fileio::UniqueFd sub(
                ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) continue;
            if (auto copied = copyUserTree(sub.get(), dest + "/" + name, user, budget, depth + 1); !copied)
                result = copied;
        } else if (S_ISREG(st.st_mode)) {
            const fileio::UniqueFd in(
                ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!in) continue;
            struct stat opened {};
            if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != user ||
                opened.st_nlink != 1)
                continue;
            const fileio::UniqueFd out(::open((dest + "/" + name).c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out) continue;
            char buffer[64 * 1024];
            while (budget.bytes > 0) {
                const ssize_t n = ::read(
                    in.get(), buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, budget.bytes)));
                if (n <= 0) break;
                if (!fileio::writeAll(out.get(), std::span<const uint8_t>(reinterpret_cast<uint8_t*>(buffer),
                                                                          static_cast<size_t>(n)))) {
                    result = core::errnoError(errno, name + ": " + std::strerror(errno));
                    break;
                }
                budget.bytes -= static_cast<uint64_t>(n);
            }
        }
    }
    ::closedir(dir);
    return result;
}

std::optional<std::pair<uid_t, gid_t>> ownerOf(const std::string& user) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return std::make_pair(pw.pw_uid, pw.pw_gid);
}

// Adds the user's QZN logs to the staging folder (step 2 of the job); only logs.
void addUserLogs(const std::optional<std::string>& consoleUser, const std::string& staging) {
    if (!consoleUser || consoleUser->empty()) {
        logLine("[ZemBus] QZN Debug Log is not exist. home directory = (null)\n");
        return;
    }
    logLine("[ZemBus] QZN Debug Log login user = " + *consoleUser + "\n");
    std::string user = *consoleUser;
    std::erase(user, '\n');
    std::string lower = user;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "root") {
        logLine("[ZemBus] QZN Debug Log is not exist. login user = " + user + "\n");
        return;
    }
    const auto home = paths::homeFolder(user);
    const auto owner = ownerOf(user);
    const std::string shown = home.value_or("/Users/" + user) + "/Library/Logs/RavAviza/v5/QZN";
    std::optional<fileio::UserFolder> folder;
    if (home && owner)
        folder = fileio::UserFolder::open(*home, {"Library", "Logs", "RavAviza", "v5", "QZN"},
                                          {owner->first, owner->second}, false);
    if (!folder) {
        logLine("[ZemBus] QZN Debug Log is not exist. home directory = " + shown + "\n");
        return;
    }
    CopyBudget budget{ZemLogReportManager::kMaxUserLogBytes};
    const auto copied = copyUserTree(folder->fd(), staging + "/QZN", owner->first, budget, 0);
    logLine("[ZemBus] QZN Debug Log copy. error = " +
            (copied ? std::string("(null)") : copied.error().failureReason));
}

// minizip's stdio functions, except that the archive is created 0600 whatever the umask, and
// never through a link: it holds root's logs, which only administrators read, and the user's,
// which only that user reads. A file already at the path is narrowed as well.
voidpf ZCALLBACK openPrivateArchive(voidpf, const void* filename, int mode) {
    if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0) return nullptr;  // only ever created here
    fileio::UniqueFd fd(::open(static_cast<const char*>(filename),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return nullptr;
    FILE* file = ::fdopen(fd.get(), "wb");
    if (file) (void)fd.release();  // the stream owns it now
    return file;
}

tm_zip zipTime(time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    tm_zip t{};
    t.tm_sec = static_cast<uInt>(local.tm_sec);
    t.tm_min = static_cast<uInt>(local.tm_min);
    t.tm_hour = static_cast<uInt>(local.tm_hour);
    t.tm_mday = static_cast<uInt>(local.tm_mday);
    t.tm_mon = static_cast<uInt>(local.tm_mon);
    t.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return t;
}

}  // namespace

ZemLogReportManager::ZemLogReportManager(Environment environment) : env_(std::move(environment)) {
    if (!env_.consoleUser) env_.consoleUser = [] { return sysinfo::consoleUser(); };
    if (!env_.hardwareUuid) env_.hardwareUuid = [] { return ITDevice::currentDevice().uuid(); };
    if (!env_.networkCardIps)
        env_.networkCardIps = [] {
            std::vector<std::string> ips;
            for (const auto& card : NetworkCardInfoManager::sharedInstance().currentNetworkCards())
                ips.push_back(card.ip);
            return ips;
        };
    if (!env_.currentDateString) env_.currentDateString = [] { return date::currentDateString(); };
    queue_ = dispatch::WorkQueue::create("zip");
}

ZemLogReportManager::~ZemLogReportManager() {
    core::MutexLock lock(mutex_);
    idleChanged_.wait(lock, [&]() REQUIRES(mutex_) { return !running_; });
}

bool ZemLogReportManager::idle() const {
    core::MutexLock lock(mutex_);
    return !running_;
}

void ZemLogReportManager::reportDebugLog() {
    {
        core::MutexLock lock(mutex_);
        if (running_) {
            pending_ = true;
            logLine("[ZemBus][DebugLog] a debug log job is running; one more follows it");
            return;
        }
        running_ = true;
    }
    queue_->dispatch([this] { runJobs(); });
}

void ZemLogReportManager::runJobs() {
    while (true) {
        job();
        if (env_.jobFinished) env_.jobFinished();
        core::MutexLock lock(mutex_);
        if (pending_) {
            pending_ = false;
            continue;
        }
        running_ = false;
        idleChanged_.notify_all();
        return;
    }
}

std::string ZemLogReportManager::pathOfDebugInfo() {
    const std::string path = paths::daemonLogsFolder();
    std::error_code ec;
    fs::create_directories(path, ec);
    return path;
}

std::string ZemLogReportManager::tmpPathOfDebugInfo() {
    return paths::daemonLogsFolder() + "~";
}

std::string ZemLogReportManager::zipName() const {
    std::string uuid = env_.hardwareUuid();
    std::erase(uuid, '-');
    std::string ips;
    for (const auto& ip : env_.networkCardIps()) ips += ip;
    std::string when = env_.currentDateString();
    std::replace(when.begin(), when.end(), ':', '-');
    std::replace(when.begin(), when.end(), ' ', '-');
    std::string name = "mac_" + uuid + "_debuglog_" + ips + "-" + when + ".zip";
    // The name becomes a path component here and on the server.
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

bool ZemLogReportManager::createZipFileAtPath(const std::string& zipPath, const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    zlib_filefunc64_def files{};
    fill_fopen64_filefunc(&files);
    files.zopen64_file = openPrivateArchive;
    zipFile zip = zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
    if (!zip) return false;
    bool ok = true;
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    if (ec) ok = false;
    std::sort(entries.begin(), entries.end());
    std::vector<char> buffer(64 * 1024);
    for (const auto& entry : entries) {
        if (!ok) break;
        const auto status = fs::symlink_status(entry, ec);
        if (ec) continue;
        std::string name = fs::relative(entry, folder, ec).generic_string();
        if (ec || name.empty()) continue;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) continue;
        zip_fileinfo info{};
        info.tmz_date = zipTime(st.st_mtim.tv_sec);
        if (fs::is_directory(status)) {
            name += "/";
            info.external_fa = (static_cast<uLong>(st.st_mode & 07777) | 040000) << 16;
            ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) ==
                     ZIP_OK &&
                 zipCloseFileInZip(zip) == ZIP_OK;
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        const fileio::UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            ok = false;
            break;
        }
        info.external_fa = (static_cast<uLong>(st.st_mode & 07777) | 0100000) << 16;
        const int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
        ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, zip64) == ZIP_OK;
        while (ok) {
            const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            ok = zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) == ZIP_OK;
        }
        if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
    }
    if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
    if (!ok) ::unlink(zipPath.c_str());
    return ok;
}

core::Result<std::string> ZemLogReportManager::archiveZipWith(bool withUserLogs) {
    const std::string source = pathOfDebugInfo();
    const std::string staging = tmpPathOfDebugInfo();
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(staging, ec))) fs::remove_all(staging, ec);
    std::error_code copyError;
    fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copyError);

    if (withUserLogs) addUserLogs(env_.consoleUser(), staging);

    if (copyError) {
        logLine("[ZemBus] Debug Log is not exist. path = " + copyError.message() + "\n");
        return core::ErrorValue{"", copyError.value(), copyError.message()};
    }
    const std::string zipPath = v5Folder() + "/" + zipName();
    const bool zipped = createZipFileAtPath(zipPath, staging);
    fs::remove_all(staging, ec);
    if (!zipped) {
        logLine("[ZemBus][ZipDebugLog]zip file failed.");
        return core::textError("[ZemBus][ZipDebugLog]zip file failed.");
    }
    return zipPath;
}

void ZemLogReportManager::job() {
    auto zipPath = archiveZipWith();
    if (!zipPath) return;
    std::error_code sizeError;
    if (fs::file_size(*zipPath, sizeError) > kMaxArchiveBytes && !sizeError) {
        // The user's logs are the user's to fill: they do not keep the service's own from the server.
        logLine(
            "[ZemBus] Debug Log is too large to upload with the user's QZN logs; made again without them.\n");
        ::unlink(zipPath->c_str());
        zipPath = archiveZipWith(false);
        if (!zipPath) return;
    }
    if (fs::file_size(*zipPath, sizeError) > kMaxArchiveBytes && !sizeError) {
        logLine("[ZemBus] Debug Log is too large to upload. path = " + *zipPath + "\n");
        ::unlink(zipPath->c_str());
        return;
    }
    auto bytes = fileio::readFile(*zipPath, kMaxArchiveBytes);
    if (!bytes || bytes->empty()) {
        logLine("[ZemBus] Debug Log is not exist. path = " + *zipPath + "\n");
        return;
    }
    const std::string md5 = MD5::MD5HexDigest(*bytes);
    const std::string fileName = fs::path(*zipPath).filename();
    const auto stored = ZemDebugModelManager::localDebugModel();
    archive::Dictionary info{{"lastSeq", static_cast<int64_t>(stored ? stored->curSeq : 0)},
                             {"logSize", static_cast<int64_t>(bytes->size())},
                             {"logMd5", md5},
                             {"logName", fileName}};

    struct Outcome {
        bool success = false;
        std::shared_ptr<const google::protobuf::Message> reply;
        std::string text;
    };
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    // One core for all jobs of this manager: its transfers keep their queue and connections.
    if (!env_.core) env_.core = std::make_shared<ZemBusCore>();
    // The completion alone holds the promise: a request that ends without calling it (no server
    // known) drops it, which makes the future ready at once with a broken promise.
    env_.core->sendDebugLogRequest(
        std::move(info), [promise = std::move(promise)](bool success, auto reply, std::string text) {
            promise->set_value(Outcome{success, std::move(reply), std::move(text)});
        });
    Outcome outcome;
    // The request has its own deadline; this only guards against a completion that never comes.
    if (future.wait_for(ZemBusCore::kTimeout + std::chrono::seconds(30)) == std::future_status::ready) {
        try {
            outcome = future.get();
        } catch (const std::future_error&) {
            return;  // ended without an answer (no server known): the zip stays for later
        }
    }

    const auto* reply = dynamic_cast<const DebugLogUploadMsgRsp*>(outcome.reply.get());
    const int64_t size = static_cast<int64_t>(bytes->size());
    if (outcome.success && reply) {
        ZemDebugModel model;
        model.fileName = fileName;
        model.uploadType = reply->uploadtype();
        model.uploadURL = reply->uploadurl();
        model.ftpURL = reply->ftpsvrip();
        model.ftp_path = reply->ftppath();
        model.ftp_port = reply->ftpport();
        model.ftp_user = reply->ftpuser();
        model.ftp_password = reply->ftppasswd();
        model.origionPath = *zipPath;
        model.totalSize = size;
        model.fileData = std::move(*bytes);
        logLine("[ZemBus] [DebugLogReport] get FTPInfo request is successful. \n " + model.description());
        if (!ZemDebugModelManager::saveDebugModelToLocal(model))
            logLine("[ZemBus] [DebugLogReport] the upload settings could not be saved");
        uploadDebugLogToFTP(model);
        return;
    }
    const std::string replyText = ZemLogText::describe(outcome.reply.get());
    if (stored) {
        ZemDebugModel model = *stored;
        model.fileName = fileName;
        model.origionPath = *zipPath;
        model.totalSize = size;
        model.fileData = std::move(*bytes);
        logLine("[ZemBus] [DebugLogReport] get FTPInfo request failed. so user local cache.. error: " +
                replyText + "\n");
        uploadDebugLogToFTP(model);
        return;
    }
    std::error_code ec;
    fs::remove(*zipPath, ec);
    logLine("[ZemBus] [DebugLogReport] get FTPInfo request is error. " + replyText + "\n");
}

void ZemLogReportManager::uploadDebugLogToFTP(const ZemDebugModel& model) {
    constexpr size_t kMaxMessage = 64 * 1024;
    DebugLogFTPRequest request(env_.limits);
    std::string message;
    request.uploadDebugLogToFTPServ(
        model,
        [&](uint64_t sendSize, uint64_t totalSize) {
            if (message.size() >= kMaxMessage) return;
            message += "[DebugLog Report] upload progress .sendSize = " + std::to_string(sendSize) +
                       ", totalSize = " + std::to_string(totalSize) + " \n";
        },
        [&](bool success, const std::string& error) {
            if (!model.origionPath.empty()) ::unlink(model.origionPath.c_str());
            if (success)
                message += "[DebugLog Report] upload debug log successful.";
            else
                message += "[DebugLog Report] failed. Because error " + error;
            logLine(message);
        });
}

}  // namespace ravaviza
