#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "MainLoop.h"

namespace ravaviza::dispatch {

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    // The signals must be blocked in this thread too, or the signalfd never sees them here.
    blockStopSignals();
    const sigset_t set = stopSignals();
    signalFd_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_) return;
    // Read on the main queue itself: the stop then comes in order with the rest of its work.
    source_ = ReadSource::create(signalFd_.get(), WorkQueue::main(), [this] {
        signalfd_siginfo info{};
        while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            onStop_(static_cast<int>(info.ssi_signo));
        }
    });
    source_->resume();
}

StopSignalWatcher::~StopSignalWatcher() {
    if (source_) source_->cancel();
}

int runMainLoopUntilStopSignal() {
    int received = 0;
    StopSignalWatcher watcher([&received](int signo) {
        received = signo;
        MainLoop::shared().stop();
    });
    MainLoop::shared().run();
    return received;
}

void exitAfterOrderlyStop(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace ravaviza::dispatch
