#include "StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "MainLoop.h"
#include "WorkQueue.h"
#include "platform/core/Thread.h"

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
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signalFd_ || !wakeFd_) {
        signalFd_.reset();
        return;
    }
    thread_ = core::startThread("stop-signals", [this] { readLoop(); });
}

StopSignalWatcher::~StopSignalWatcher() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void StopSignalWatcher::readLoop() {
    for (;;) {
        pollfd fds[2] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        // Waits for one of two events only: a stop signal, or this watcher's own end.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        signalfd_siginfo info{};
        while (::read(signalFd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signo = static_cast<int>(info.ssi_signo);
            WorkQueue::main()->dispatch([onStop = onStop_, signo] { onStop(signo); });
        }
    }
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
