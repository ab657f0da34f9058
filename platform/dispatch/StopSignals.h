// SIGTERM and SIGINT as work on the main queue. A daemon blocks the two signals before its first
// thread starts; a watcher then reads them from a signalfd on the main queue (the event thread
// waits for it), where the program's owner stops its parts in order instead of the process
// ending at once.
#pragma once

#include <functional>
#include <memory>

#include "ReadSource.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza::dispatch {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread started from it later.
// Call at the top of main, before any thread exists, in a process that runs a StopSignalWatcher:
// a thread started earlier would still take the signal's default action. Children started
// through the spawn layer get a clean mask.
void blockStopSignals();

class StopSignalWatcher {
  public:
    // onStop runs on the main queue for each SIGTERM or SIGINT received.
    explicit StopSignalWatcher(std::function<void(int signo)> onStop);
    // Stops watching; a signal not yet read stays pending (blocked) in the process. Called on the
    // main queue, or while the main queue runs nothing that reads the watcher.
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // False when the signalfd could not be made (the signals then keep their default action).
    bool watching() const { return signalFd_.valid(); }

  private:
    std::function<void(int)> onStop_;
    fileio::UniqueFd signalFd_;
    std::shared_ptr<ReadSource> source_;
};

// Runs the shared main loop until SIGTERM or SIGINT reaches it; returns the signal's number.
int runMainLoopUntilStopSignal();

// Ends the process after its owner stopped its parts and flushed its log: standard streams are
// flushed and no exit-time destructor runs, as threads of the shared pools may still finish a
// request that reads a static object.
[[noreturn]] void exitAfterOrderlyStop(int status);

}  // namespace ravaviza::dispatch
