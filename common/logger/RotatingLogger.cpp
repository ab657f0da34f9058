#include "RotatingLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "framework/encoding/DateUtil.h"
#include "framework/process/FileManager.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/core/FileIO.h"
#include "platform/core/LineText.h"
#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"

namespace ravaviza {

using calix::FileManager;

namespace common {

namespace {

constexpr size_t kMaxStateBytes = 64 * 1024;

}  // namespace

RotatingLogger::RotatingLogger(RotatingLoggerConfig config) : config_(std::move(config)) {
    FileManager& fm = FileManager::sharedInstance();
    if (config_.logFolder.empty()) {
        std::string dir = paths::localLibraryFolder();
        for (const char* level : {"Logs", "RavAviza", "v5", "Logs"})
            dir = fm.createDirectoryWithName(level, dir);
        rootDirectory_ = dir;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(config_.logFolder, ec);
        rootDirectory_ = config_.logFolder;
    }
    // Before the queue runs: this thread is the only one using the folder's descriptor.
    for (const auto& name : config_.fileNames) const fileio::UniqueFd created = openLogFile(name, false);

    std::string stateFolder = config_.stateFolder;
    if (stateFolder.empty()) {
        stateFolder = fm.createAppRootDirectory();
    } else {
        std::error_code ec;
        std::filesystem::create_directories(stateFolder, ec);
    }
    logInfoPath_ = stateFolder + "/" + config_.stateArchiveName;
    fm.createFilePath(logInfoPath_);

    logQueue_ = dispatch::WorkQueue::create(config_.queueLabel, dispatch::QueueAttr::Serial);
    loadState();
    openCurrent(false);
    if (logInfos_[current_] >= kMaxFileSize) turnToNextFile();
    // A file found damaged at start says so without waiting for a line.
    if (noticesWaiting_.load(std::memory_order_acquire))
        logQueue_->dispatch([this] {
            const dispatch::Clock& clock = config_.clock ? *config_.clock : dispatch::Clock::system();
            writeNotices(date::currentDateString(clock.now()));
            saveState();
        });
}

RotatingLogger::~RotatingLogger() {
    flush();
    replaceFaultFd(-1);
}

void RotatingLogger::replaceFaultFd(int fd) {
    const fileio::UniqueFd old(faultFd_.exchange(fd));
}

void RotatingLogger::createLogFileWithName(const std::string& name) {
    // On the logger's queue, which owns the folder's descriptor.
    auto create = [&] { const fileio::UniqueFd created = openLogFile(name, false); };
    if (logQueue_->isCurrent()) {
        create();
    } else {
        logQueue_->dispatchSync(create);
    }
}

int RotatingLogger::folderFd() {
    struct stat st {};
    if (folderFd_ && (::fstat(folderFd_.get(), &st) != 0 || st.st_nlink == 0)) folderFd_.reset();
    if (!folderFd_) {
        folderFd_.reset(::open(rootDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folderFd_ ? folderFd_.get() : -1;
}

fileio::UniqueFd RotatingLogger::openLogFile(const std::string& name, bool truncate) {
    const int dir = folderFd();
    if (dir < 0) return {};
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        noteMovedAside(dir, name);
    fileio::UniqueFd fd = logfiles::openForAppendAt(dir, name, config_.readers, truncate);
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();  // replaced again between the check and the open
        errno = EISDIR;
    }
    return fd;
}

void RotatingLogger::noteMovedAside(int dirFd, const std::string& name) {
    // Renamed, not removed: a folder put there may hold something a person wants back.
    const auto aside = fileio::moveAside(dirFd, name, name + ".damaged");
    if (!aside) return;
    core::MutexLock lock(pendingMutex_);
    notices_.push_back("[RotatingLogger] " + name + " was not a regular file; moved it aside to " + *aside);
    noticesWaiting_.store(true, std::memory_order_release);
}

bool RotatingLogger::writeNotices(const std::string& date) {
    if (!noticesWaiting_.load(std::memory_order_acquire)) return true;
    std::vector<std::string> notices;
    {
        core::MutexLock lock(pendingMutex_);
        notices.swap(notices_);
        noticesWaiting_.store(false, std::memory_order_release);
    }
    bool ok = !lineOpen_ || append("\n");
    for (const std::string& notice : notices) ok = ok && append(config_.formatLine(date, notice));
    return ok;
}

// Reads the state archive. Anything but {"currentLogName": one of our three names,
// "info": {name: integer}} starts fresh in file 1, so a damaged or foreign archive can never
// direct writes to another file.
void RotatingLogger::loadState() {
    current_ = 0;
    logInfos_ = {0, 0, 0};
    archive::DecodeLimits limits;
    limits.maxBytes = kMaxStateBytes;
    limits.maxObjects = 64;
    limits.maxDepth = 4;
    auto decoded = archive::unarchiveObjectWithFile(logInfoPath_, {}, limits);
    if (!decoded) return;
    const archive::Dictionary* root = decoded.value->dictionary();
    if (!root || root->size() != 2) return;
    const archive::Value* name = decoded.value->find("currentLogName");
    const archive::Value* info = decoded.value->find("info");
    if (!name || !name->string() || !info || !info->dictionary()) return;
    size_t index = config_.fileNames.size();
    for (size_t i = 0; i < config_.fileNames.size(); ++i) {
        if (*name->string() == config_.fileNames[i]) index = i;
    }
    if (index == config_.fileNames.size()) return;
    std::array<int64_t, 3> sizes{0, 0, 0};
    for (size_t i = 0; i < config_.fileNames.size(); ++i) {
        if (const archive::Value* size = info->find(config_.fileNames[i])) {
            auto n = size->integer();
            if (!n || *n < 0) return;
            sizes[i] = *n;
        }
    }
    current_ = index;
    logInfos_ = sizes;
}

// Opens the current file for appending and takes its true end as its size. A file that ends
// inside a line (a process killed mid-write, a disk that filled) gets that line ended first.
void RotatingLogger::openCurrent(bool truncate) {
    fd_.reset();
    fd_ = openLogFile(config_.fileNames[current_], truncate);
    lineOpen_ = false;
    if (!fd_) {
        lossError_ = errno;
        return;
    }
    replaceFaultFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    logInfos_[current_] = end > 0 ? static_cast<int64_t>(end) : 0;
    if (end > 0) {
        // O_APPEND leaves the descriptor write-only; the last byte is read through a second one.
        const fileio::UniqueFd rfd(::openat(folderFd(), config_.fileNames[current_].c_str(),
                                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        char last = '\n';
        if (rfd && ::pread(rfd.get(), &last, 1, end - 1) != 1) last = '\n';
        lineOpen_ = last != '\n';
    }
}

void RotatingLogger::turnToNextFile() {
    fd_.reset();
    current_ = (current_ + 1) % config_.fileNames.size();
    const int dir = folderFd();
    if (dir >= 0) ::unlinkat(dir, config_.fileNames[current_].c_str(), 0);  // a folder is moved aside instead
    openCurrent(true);
}

void RotatingLogger::writeLog(const std::string& message, unsigned long /*type*/) {
    queueLine(message, false);
}

void RotatingLogger::writeLastLine(const std::string& message) {
    queueLine(message, true);
    flush();
}

void RotatingLogger::queueLine(const std::string& message, bool last) {
    {
        core::MutexLock lock(pendingMutex_);
        if (closed_) return;
        pending_.push_back(linetext::clipped(message, kMaxLineBytes));
        closed_ = last;
        if (drainQueued_) return;
        drainQueued_ = true;
    }
    // An idle log queue takes the lines on the calling thread, in order with its other work, so
    // a line wakes no thread; a busy one drains them next on its own thread.
    dispatch::Task drain([this] { drainPending(); });
    if (!logQueue_->runIfIdle(drain)) logQueue_->dispatch(std::move(drain));
}

void RotatingLogger::drainPending() {
    std::vector<std::string> lines;
    {
        core::MutexLock lock(pendingMutex_);
        lines.swap(pending_);
        drainQueued_ = false;
    }
    if (lines.empty()) return;
    // A file removed or renamed away (by hand, or a log collection) is started again, and one
    // replaced by something else (a folder, a link) is moved aside for a new one; once for the
    // lines taken together.
    struct stat st {};
    struct stat held {};
    const int dir = folderFd();
    if (dir < 0 || ::fstatat(dir, config_.fileNames[current_].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        openCurrent(true);
    } else if (!fd_ || ::fstat(fd_.get(), &held) != 0 || held.st_ino != st.st_ino ||
               held.st_dev != st.st_dev) {
        openCurrent(false);  // an earlier open failed, or the name holds another file now
    }
    for (const std::string& line : lines) writeLine(line);
}

void RotatingLogger::writeLine(const std::string& message) {
    if (logInfos_[current_] >= kMaxFileSize) turnToNextFile();

    const dispatch::Clock& clock = config_.clock ? *config_.clock : dispatch::Clock::system();
    const std::string date = date::currentDateString(clock.now());
    // A cut line is ended before anything follows it, and lines the disk refused are counted in
    // one line of their own as soon as a line can be written again.
    bool ok = writeNotices(date) && (!lineOpen_ || append("\n"));
    if (ok && linesLost_ > 0) {
        const std::string mark =
            "[RotatingLogger] " + std::to_string(linesLost_) + " log line" + (linesLost_ == 1 ? "" : "s") +
            " lost or cut short: " + std::error_code(lossError_, std::generic_category()).message();
        ok = append(config_.formatLine(date, mark));
        if (ok) linesLost_ = 0;
    }
    if (!ok || !append(config_.formatLine(date, message))) ++linesLost_;

    saveState();
}

bool RotatingLogger::append(const std::string& bytes) {
    if (!fd_) return false;
    fileio::WriteProgress progress = fileio::writeCounted(
        fd_.get(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    size_t written = progress.written;
    // A line is whole or absent: the part a full disk (or a file-size limit) took is cut off
    // again, so the next line, or the notice of lost lines, starts at a line's beginning.
    struct stat st {};
    if (written > 0 && written < bytes.size() && ::fstat(fd_.get(), &st) == 0 &&
        st.st_size >= static_cast<off_t>(written) &&
        ::ftruncate(fd_.get(), st.st_size - static_cast<off_t>(written)) == 0) {
        written = 0;
    }
    logInfos_[current_] += static_cast<int64_t>(written);
    if (written > 0) lineOpen_ = bytes[written - 1] != '\n';
    if (progress.status) return true;
    lossError_ = static_cast<int>(progress.status.error().code);
    return false;
}

archive::Value RotatingLogger::currentLogInfo() const {
    archive::Dictionary info;
    for (size_t i = 0; i < config_.fileNames.size(); ++i) info[config_.fileNames[i]] = logInfos_[i];
    return archive::Dictionary{{"currentLogName", config_.fileNames[current_]}, {"info", std::move(info)}};
}

// Written after every line, so as cheaply as it can be: the file stays open and the archive is
// rewritten in place, without disk flushes (a rename per line makes the file system flush the
// data each time). A state lost or torn in a power cut starts the logger afresh in file 1 (see
// loadState), and no line is lost with it. A file removed or replaced meanwhile is opened anew.
const std::vector<uint8_t>* RotatingLogger::encodedState() {
    // An integer the encoder can only write in 8 bytes, one per file, marks where its size lies.
    constexpr uint64_t kMark = 0x7A5A'5A5A'5A5A'5A00;
    auto bigEndian = [](uint64_t v, uint8_t* out) {
        for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
    };
    if (templateCurrent_ != current_) {
        templateCurrent_ = current_;
        stateTemplate_.clear();
        archive::Dictionary info;
        for (size_t i = 0; i < config_.fileNames.size(); ++i)
            info[config_.fileNames[i]] = static_cast<int64_t>(kMark + i);
        auto data = archive::archivedData(
            archive::Dictionary{{"currentLogName", config_.fileNames[current_]}, {"info", std::move(info)}});
        if (data) {
            bool found = true;
            for (size_t i = 0; i < sizeOffsets_.size() && found; ++i) {
                uint8_t needle[9] = {0x13};  // an integer of 8 bytes
                bigEndian(kMark + i, needle + 1);
                auto at = std::search(data->begin(), data->end(), std::begin(needle), std::end(needle));
                found = at != data->end() &&
                        std::search(at + 1, data->end(), std::begin(needle), std::end(needle)) == data->end();
                if (found) sizeOffsets_[i] = static_cast<size_t>(at - data->begin()) + 1;
            }
            if (found) stateTemplate_ = std::move(*data);
        }
    }
    if (stateTemplate_.empty()) {
        auto data = archive::archivedData(currentLogInfo());
        if (!data) return nullptr;
        stateScratch_ = std::move(*data);
        return &stateScratch_;
    }
    for (size_t i = 0; i < sizeOffsets_.size(); ++i)
        bigEndian(static_cast<uint64_t>(std::max<int64_t>(logInfos_[i], 0)),
                  stateTemplate_.data() + sizeOffsets_[i]);
    return &stateTemplate_;
}

void RotatingLogger::saveState() {
    const std::vector<uint8_t>* data = encodedState();
    if (!data) return;
    struct stat st {};
    if (stateFd_ && (::fstat(stateFd_.get(), &st) != 0 || st.st_nlink == 0)) stateFd_.reset();
    if (!stateFd_) {
        const std::filesystem::path path(logInfoPath_);
        const std::string name = path.filename().string();
        const fileio::UniqueFd dir(
            ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            noteMovedAside(dir.get(), name);
        if (dir)
            stateFd_.reset(::openat(dir.get(), name.c_str(),
                                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!stateFd_ || ::fstat(stateFd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            stateFd_.reset();
            return;
        }
        stateBytes_ = static_cast<size_t>(st.st_size);
    }
    const ssize_t n = ::pwrite(stateFd_.get(), data->data(), data->size(), 0);
    if (n != static_cast<ssize_t>(data->size())) {
        stateBytes_ = std::max(stateBytes_, n > 0 ? static_cast<size_t>(n) : size_t{0});
        return;
    }
    // Shorter only after a turn: the archive is read from its end, so nothing may follow it.
    if (data->size() < stateBytes_ && ::ftruncate(stateFd_.get(), static_cast<off_t>(data->size())) != 0)
        return;
    stateBytes_ = data->size();
}

void RotatingLogger::flush() {
    if (!logQueue_ || logQueue_->isCurrent()) return;
    logQueue_->dispatchSync([] {});
}

std::string RotatingLogger::currentLogName() {
    std::string name;
    logQueue_->dispatchSync([&] { name = config_.fileNames[current_]; });
    return name;
}

int64_t RotatingLogger::recordedSize(const std::string& fileName) {
    int64_t size = -1;
    logQueue_->dispatchSync([&] {
        for (size_t i = 0; i < config_.fileNames.size(); ++i) {
            if (config_.fileNames[i] == fileName) size = logInfos_[i];
        }
    });
    return size;
}

RotatingLoggerConfig RotatingLogger::programConfig(const std::string& program) {
    RotatingLoggerConfig c;
    c.fileNames = {program + "-Info-1.log", program + "-Info-2.log", program + "-Info-3.log"};
    c.stateArchiveName = program + "LogInfo.data";
    std::string label = program;
    for (char& ch : label) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.queueLabel = "com.velmora.log." + label;
    c.formatLine = [](const std::string& date, const std::string& message) {
        return date + ": " + message + " \n";
    };
    return c;
}

RotatingLoggerConfig RotatingLogger::uiAppConfig(const std::string& home) {
    RotatingLoggerConfig c;
    c.fileNames = {"RavAviza-Info-1.log", "RavAviza-Info-2.log", "RavAviza-Info-3.log"};
    c.stateArchiveName = "RavAvizaLogInfo.data";
    c.queueLabel = "com.velmora.RavAviza.log";
    c.formatLine = [](const std::string& date, const std::string& message) {
        return date + " : -[ZemLogHelper writeLog:type:]_block_invoke:[148] : " + message + " \n";
    };
    c.logFolder = home + "/Library/Logs/RavAviza/Logs";
    c.readers = logfiles::Readers::OwnerOnly;
    c.stateFolder = home + "/.AppData/RavAviza/RavAviza.EXE$";
    return c;
}

RotatingLoggerConfig LogCoreHelper::defaultConfig() {
    RotatingLoggerConfig c;
    c.fileNames = {"Hollin-Info-1.log", "Hollin-Info-2.log", "Hollin-Info-3.log"};
    c.stateArchiveName = "HollinLogInfo.data";
    c.queueLabel = "com.velmora.log.zemclient";
    c.formatLine = [](const std::string& date, const std::string& message) {
        return date + ": " + message + " \n";
    };
    return c;
}

LogCoreHelper& LogCoreHelper::sharedInstance() {
    static LogCoreHelper* instance = new LogCoreHelper(defaultConfig());  // lives for the whole process
    return *instance;
}

RotatingLoggerConfig LogExtCoreHelper::defaultConfig() {
    RotatingLoggerConfig c;
    c.fileNames = {"HollinExt-Info-1.log", "HollinExt-Info-2.log", "HollinExt-Info-3.log"};
    c.stateArchiveName = "HollinExtLogInfo.data";
    c.queueLabel = "com.velmora.log.zemclientext";
    c.formatLine = [](const std::string& date, const std::string& message) {
        return date + ": -[LogExtCoreHelper writeLog:type:]_block_invoke:[135] : " + message + " \n";
    };
    return c;
}

LogExtCoreHelper& LogExtCoreHelper::sharedInstance() {
    static LogExtCoreHelper* instance = new LogExtCoreHelper(defaultConfig());
    return *instance;
}

LogBusHelper& LogBusHelper::sharedInstance() {
    static LogBusHelper* instance = new LogBusHelper(defaultConfig());
    return *instance;
}

LogUpgradeErrorHelper& LogUpgradeErrorHelper::sharedInstance() {
    static LogUpgradeErrorHelper* instance = new LogUpgradeErrorHelper(defaultConfig());
    return *instance;
}

}  // namespace common

}  // namespace ravaviza
