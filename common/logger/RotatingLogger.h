// The rotating file logger shared by the root processes: three files of at most 5 MiB used in
// turn (1, 2, 3, 1 ...), a keyed-archive state file naming the current file and the bytes
// written to each, and one serial queue per logger so callers never wait for the disk.
// Sizes count the bytes the disk took; a line is written whole or not at all, lines a full disk
// refused are announced by one line once writing works again, and a line an earlier process left
// cut short is ended before the next one starts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LogSink.h"
#include "platform/archive/Value.h"
#include "platform/core/LogFiles.h"
#include "platform/core/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WorkQueue.h"

namespace ravaviza::common {

struct RotatingLoggerConfig {
    std::array<std::string, 3> fileNames;  // "<Process>-Info-1.log" .. "-3.log"
    std::string stateArchiveName;          // "<Process>LogInfo.data", kept in the product root
    std::string queueLabel;
    // Formats one line from the UTC+8 date text and the message.
    std::function<std::string(const std::string& date, const std::string& message)> formatLine;
    // Folders; empty means the daemon's log folder and the product root.
    std::string logFolder;
    std::string stateFolder;
    const dispatch::Clock* clock = nullptr;  // null: the system clock
    // Root's logs are read by administrators; the UI app's by its user alone.
    logfiles::Readers readers = logfiles::Readers::Administrators;
};

class RotatingLogger : public LogSink {
  public:
    static constexpr int64_t kMaxFileSize = 5'242'880;  // 5 MiB
    // A longer line is cut (its end says how much): a file holds its history, not one line.
    static constexpr size_t kMaxLineBytes = 64 * 1024;

    explicit RotatingLogger(RotatingLoggerConfig config);
    ~RotatingLogger() override;

    // A logger of this family for a program: "<program>-Info-1.log" .. "-3.log" in the system log
    // folder, "<program>LogInfo.data" in the product root, lines "date: message \n".
    static RotatingLoggerConfig programConfig(const std::string& program);
    // The UI app's log, kept in the user's own folders: "RavAviza-Info-1.log" .. "-3.log" in
    // <home>/Library/Logs/RavAviza/Logs, "RavAvizaLogInfo.data" in <home>/.AppData/RavAviza/RavAviza.EXE$.
    static RotatingLoggerConfig uiAppConfig(const std::string& home);

    // Queues one line and returns at once. The type is accepted and not used: there are no levels.
    void writeLog(const std::string& message, unsigned long type = 1) override;
    // Creates an empty file of that name in the log folder when it is missing; an existing one
    // readable more widely than the logger's readers allow is narrowed.
    void createLogFileWithName(const std::string& name);
    // Waits until every line queued so far is on disk and the state archive is written.
    void flush() override;
    // Queues the line as the last one (later lines are dropped) and waits until it is on disk.
    void writeLastLine(const std::string& message) override;
    int faultRecordFd() const override { return faultFd_.load(std::memory_order_acquire); }

    const std::string& rootDirectory() const { return rootDirectory_; }
    const std::string& logInfoPath() const { return logInfoPath_; }
    // The current file and the recorded sizes, read on the logger's queue.
    std::string currentLogName();
    int64_t recordedSize(const std::string& fileName);

  private:
    void queueLine(const std::string& message, bool last);
    void loadState();
    void openCurrent(bool truncate);
    // Opens a log file of the folder for appending. Whatever stands at its name and is not a
    // regular file (a folder, a link, a FIFO) is moved aside first, with a notice for the log.
    fileio::UniqueFd openLogFile(const std::string& name, bool truncate);
    // The log folder's descriptor, opened again when the folder was removed meanwhile.
    int folderFd();
    // Moves the entry of that folder aside and keeps a notice of it for the log.
    void noteMovedAside(int dirFd, const std::string& name);
    // Writes the notices of files moved aside, before the next line.
    bool writeNotices(const std::string& date);
    // Takes fd as the fault-record descriptor and closes the one it replaces.
    void replaceFaultFd(int fd);
    void turnToNextFile();
    // Writes every line queued since the last drain, in order, on the logger's queue.
    void drainPending();
    void writeLine(const std::string& message);
    // Appends bytes to the current file and counts what the file took; false when not all of it.
    bool append(const std::string& bytes);
    // Writes the state archive; called after every line.
    void saveState();
    archive::Value currentLogInfo() const;

    RotatingLoggerConfig config_;
    std::string rootDirectory_;
    std::string logInfoPath_;
    std::shared_ptr<dispatch::WorkQueue> logQueue_;
    std::array<int64_t, 3> logInfos_{};  // bytes written to each file, by index
    size_t current_ = 0;                 // index of currentLogName
    fileio::UniqueFd fd_;
    // Every log file is opened and moved through it; used on the logger's queue only.
    fileio::UniqueFd folderFd_;
    // A second descriptor of the current file for fault records: fd_ is the queue's alone. A
    // number, not an owner, so a fault handler can read it without a lock; replaceFaultFd closes.
    std::atomic<int> faultFd_{-1};
    bool lineOpen_ = false;   // the current file ends inside a line that was cut short
    uint64_t linesLost_ = 0;  // lines refused or cut short since the last successful line
    int lossError_ = 0;       // errno of the latest refusal
    // The state archive, kept open and rewritten in place (used on the logger's queue only).
    fileio::UniqueFd stateFd_;
    size_t stateBytes_ = 0;  // the archive's length on disk
    // The archive encoded once per current file, with the offsets of its three sizes, which are
    // written at full width so every later size fits in place. Empty: encode each time.
    std::vector<uint8_t> stateTemplate_;
    size_t templateCurrent_ = SIZE_MAX;
    std::array<size_t, 3> sizeOffsets_{};
    // The archive bytes for the current state (the template, or the scratch copy); null when
    // it cannot be encoded.
    const std::vector<uint8_t>* encodedState();
    std::vector<uint8_t> stateScratch_;
    // Lines handed over and not yet taken by the queue. One drain is queued for all the lines
    // that come before it runs, so a burst of lines costs one wake of the queue, not one each.
    core::Mutex pendingMutex_;
    std::vector<std::string> pending_ GUARDED_BY(pendingMutex_);
    bool drainQueued_ GUARDED_BY(pendingMutex_) = false;
    bool closed_ GUARDED_BY(pendingMutex_) = false;  // the last line was queued
    // Notices of files moved aside, written before the next line.
    std::vector<std::string> notices_ GUARDED_BY(pendingMutex_);
    std::atomic<bool> noticesWaiting_{false};
};

// The daemon's two loggers: main work and supervision.
class LogCoreHelper : public RotatingLogger {
  public:
    static LogCoreHelper& sharedInstance();
    static RotatingLoggerConfig defaultConfig();
    explicit LogCoreHelper(RotatingLoggerConfig config) : RotatingLogger(std::move(config)) {}
};

class LogExtCoreHelper : public RotatingLogger {
  public:
    static LogExtCoreHelper& sharedInstance();
    static RotatingLoggerConfig defaultConfig();
    explicit LogExtCoreHelper(RotatingLoggerConfig config) : RotatingLogger(std::move(config)) {}
};

// The report service's log: "Tamber-Info-1.log" .. "-3.log", "TamberLogInfo.data".
class LogBusHelper : public RotatingLogger {
  public:
    static LogBusHelper& sharedInstance();
    static RotatingLoggerConfig defaultConfig() { return programConfig("Tamber"); }
    explicit LogBusHelper(RotatingLoggerConfig config) : RotatingLogger(std::move(config)) {}
};

// The upgrade app's log: "Perrow-Info-1.log" .. "-3.log", "PerrowLogInfo.data".
class LogUpgradeErrorHelper : public RotatingLogger {
  public:
    static LogUpgradeErrorHelper& sharedInstance();
    static RotatingLoggerConfig defaultConfig() { return programConfig("Perrow"); }
    explicit LogUpgradeErrorHelper(RotatingLoggerConfig config) : RotatingLogger(std::move(config)) {}
};

}  // namespace ravaviza::common
