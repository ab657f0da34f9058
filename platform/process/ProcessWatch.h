// The processes that run a few known programs, kept without reading all of /proc on every look:
// the processes found are held through pidfds and checked one by one, and new ones are learnt
// from the kernel's exec events on the programs' folders (fanotify). All of /proc is read only at
// the first look, when a program's folder comes to be (or is replaced), and when the kernel lost
// events; where exec events cannot be had (no privilege for fanotify), at most once per
// fallbackWalkInterval. Any user can start the programs, so at most 64 processes a program are
// held, and a program run by more is looked for in /proc at each look.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/ProcessList.h"

namespace ravaviza::proclist {

class ProcessWatch {
  public:
    struct Options {
        // Without exec events, how long the processes one walk found stand for the machine's.
        std::chrono::milliseconds fallbackWalkInterval{std::chrono::seconds(25)};
        // Monotonic time; null: the steady clock.
        std::function<std::chrono::steady_clock::time_point()> now;
        // Whether to ask the kernel for exec events at all (tests of the fallback turn it off).
        bool useExecEvents = true;
    };

    // programs: absolute paths, as processesOf takes them.
    explicit ProcessWatch(std::vector<std::string> programs);
    ProcessWatch(std::vector<std::string> programs, Options options);
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // The live processes running program (one of those watched; any other: none), of
    // effectiveUser when given. Each process held is checked again (its executable and user), so
    // a process that ended or went on to run another program is dropped.
    std::vector<RunningProcess> processesOf(const std::string& program,
                                            std::optional<uid_t> effectiveUser = std::nullopt);

    // New processes are learnt from exec events (false: from walks of /proc).
    bool followsExecs() const;
    // How many times all of /proc was read.
    uint64_t walks() const;

  private:
    struct Held {
        pid_t pid = 0;
        fileio::UniqueFd pidfd;
        std::chrono::steady_clock::time_point seen;
    };
    struct Folder {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        bool marked = false;
    };

    struct Folders {
        bool newlyWatched = false;  // a folder is watched from now on
        bool unwatched = false;     // a folder is there but not watched
    };

    void update() REQUIRES(mutex_);
    Folders watchFolders() REQUIRES(mutex_);
    void readEvents() REQUIRES(mutex_);
    void walk() REQUIRES(mutex_);
    void sortPending() REQUIRES(mutex_);
    // Holds the processes found running program, or none (and marks it crowded) when they are
    // more than a program may hold.
    void hold(const std::string& program, const std::vector<RunningProcess>& found) REQUIRES(mutex_);
    void dropEnded() REQUIRES(mutex_);
    std::chrono::steady_clock::time_point now() const;

    const std::vector<std::string> programs_;
    Options options_;
    mutable core::Mutex mutex_;
    fileio::UniqueFd events_ GUARDED_BY(mutex_);
    std::vector<Folder> folders_ GUARDED_BY(mutex_);
    bool walked_ GUARDED_BY(mutex_) = false;
    bool lostEvents_ GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point lastWalk_ GUARDED_BY(mutex_);
    uint64_t walks_ GUARDED_BY(mutex_) = 0;
    // Processes known to run each program.
    std::map<std::string, std::vector<Held>> held_ GUARDED_BY(mutex_);
    // Processes that started a program of a watched folder and are not sorted yet.
    std::vector<Held> pending_ GUARDED_BY(mutex_);
    // Programs run by too many processes to hold: looked for in /proc at each look.
    std::set<std::string> crowded_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::proclist
