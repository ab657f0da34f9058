// One heartbeat through the daemon's whole path: device facts, request built, encoded and queued,
// sent at a write tick, POSTed to the test management server on loopback, reply read, parsed and
// handed to the reply dispatcher, state files and log lines written (the log is flushed inside
// each iteration). Processor time is the whole process's (every thread), so the figure compares
// with the real daemon's per-request cost; the server's own time is in another process and not
// counted.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/logger/DaemonLog.h"
#include "common/logger/RotatingLogger.h"
#include "daemon/link/ZemCore.h"
#include "daemon/link/ZemResponseHandle.h"
#include "daemon/link/ZemSocketManager.h"
#include "daemon/link/ZemSocketReadManager.h"
#include "daemon/reply/ZemReplyDispatcher.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/dispatch/WorkQueue.h"
#include "platform/paths/Paths.h"
#include "tests/support/PortServer.h"

namespace ravaviza {

using common::LogCoreHelper;
using hollin::ZemCore;
using hollin::ZemLinkContext;
using hollin::ZemReplyDispatcher;
using hollin::ZemResponseHandle;
using hollin::ZemSocketManager;
using zem::ZemResponse;

namespace {

class BenchRoot {
  public:
    BenchRoot() {
        char tmpl[] = "/tmp/rav-bench-heartbeat-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("RAVAVIZA_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(paths::machineSupportFolder());
        std::filesystem::create_directories(paths::productRoot());
        // The device facts come from this machine, read only, as in the daemon's demo.
        std::filesystem::create_directory_symlink("/sys", root_ + "/sys");
        std::filesystem::create_directory_symlink("/proc", root_ + "/proc");
    }
    ~BenchRoot() {
        ::unsetenv("RAVAVIZA_ROOT");
        if (std::getenv("BENCH_KEEP_ROOT")) return;  // to read the logs of a failed run
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& path() const { return root_; }

  private:
    std::string root_;
};

// Counts the replies the dispatcher has been handed.
struct Replies {
    std::mutex mutex;
    std::condition_variable cv;
    int64_t count = 0;

    bool waitFor(int64_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

// Made once per process: the daemon's singletons (logger, server configuration, stores) keep the
// root and server of their first use, so every run of the benchmark shares them.
struct Setup {
    BenchRoot root;
    testsupport::PortServer server{{RAVAVIZA_PYTHON, ZEM_SERVER, "--proto-path", ZEM_PROTO_PYTHON, "--quiet",
                                    "--log", root.path() + "/requests.jsonl"}};
    Replies replies;
    std::unique_ptr<ZemCore> core;
    std::shared_ptr<ZemSocketManager> link;

    Setup() {
        if (server.port() == 0) return;
        const std::string port = std::to_string(server.port());
        archive::archiveRootObjectToFile(
            archive::Array{archive::Array{"127.0.0.1", port}, archive::Array{"127.0.0.1", port}},
            paths::serverConfigFile());
        ZemResponseHandle::setDispatch([this](int32_t, const ZemResponse& response) {
            ZemReplyDispatcher::sharedInstance().handleResponse(response);
            std::lock_guard lock(replies.mutex);
            ++replies.count;
            replies.cv.notify_all();
        });
        ZemLinkContext context;
        context.startWriteTimer = false;  // the benchmark is the write tick
        core = std::make_unique<ZemCore>(context);
        core->initialConfig();
        link = core->socketManager();
    }
    ~Setup() {
        if (link) {
            link->invalidate();
            link->readSocketManager().waitForPendingReads(std::chrono::seconds(10));
        }
        ZemResponseHandle::setDispatch(nullptr);
        LogCoreHelper::sharedInstance().flush();
    }
};

Setup& sharedSetup() {
    static Setup setup;
    return setup;
}

// One heartbeat, its reply handed on and the log's state written.
bool oneHeartbeat(Setup& setup, int64_t& expected) {
    setup.core->sendHeartBeat();
    setup.link->handleSocketWrite();
    if (!setup.replies.waitFor(++expected)) return false;
    LogCoreHelper::sharedInstance().flush();
    return true;
}

// The shared setup, or null once the benchmark is marked skipped for want of a server.
Setup* readySetup(benchmark::State& state) {
    Setup& setup = sharedSetup();
    if (setup.link) return &setup;
    state.SkipWithError("the test management server did not start, or no link to it");
    return nullptr;
}

int64_t repliesSoFar(Setup& setup) {
    std::lock_guard lock(setup.replies.mutex);
    return setup.replies.count;
}

// Heartbeats back to back: every thread on the path is still on a processor when the next one
// comes.
void BM_HeartbeatWholePath(benchmark::State& state) {
    Setup* ready = readySetup(state);
    if (!ready) return;
    Setup& setup = *ready;
    int64_t expected = repliesSoFar(setup);
    for (auto _ : state) {
        if (!oneHeartbeat(setup, expected)) {
            state.SkipWithError("no reply within 30 s");
            break;
        }
    }
}
BENCHMARK(BM_HeartbeatWholePath)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// Heartbeats a second apart: every thread on the path has gone to sleep, and each hop wakes it.
// The pause is outside the timing.
void BM_HeartbeatWholePathPaced(benchmark::State& state) {
    Setup* ready = readySetup(state);
    if (!ready) return;
    Setup& setup = *ready;
    int64_t expected = repliesSoFar(setup);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state.ResumeTiming();
        if (!oneHeartbeat(setup, expected)) {
            state.SkipWithError("no reply within 30 s");
            break;
        }
    }
}
BENCHMARK(BM_HeartbeatWholePathPaced)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

// A heartbeat the way the daemon sends one, every few seconds: its wheel hands the heartbeat to a
// concurrent request queue, which logs that it starts and builds and queues it; the link's own
// write timer (a 3 s tick, asleep while nothing is queued) sends it, and ticks once more before it
// sleeps; the logger writes its state file a second after the lines. Each iteration waits until
// all of that is done, so every thread on the path is asleep when the next heartbeat comes, and
// counts the whole process's processor time meanwhile (the process does nothing else).
void BM_HeartbeatAsTheDaemonSendsIt(benchmark::State& state) {
    Setup* ready = readySetup(state);
    if (!ready) return;
    Setup& setup = *ready;
    ZemLinkContext context;
    ZemCore core(context);
    std::shared_ptr<ZemSocketManager> link = core.socketManager();
    auto requestQueue =
        dispatch::WorkQueue::create("bench.heartbeat.request", dispatch::QueueAttr::Concurrent);
    int64_t expected = repliesSoFar(setup);
    for (auto _ : state) {
        requestQueue->dispatch([&core] {
            common::daemonLog().writeLog("[CommonTimerManager]start main heart beat", 1);
            core.sendHeartBeat();
        });
        if (!setup.replies.waitFor(++expected)) {
            state.SkipWithError("no reply within 30 s");
            break;
        }
        // The write timer's last tick comes within 3 s of the send, the logger's state write 1 s
        // after the lines; one sleep covers both (polling would cost more than they do).
        std::this_thread::sleep_for(std::chrono::seconds(4));
        if (!link->writeTickSleeps()) {
            state.SkipWithError("the write timer still ticks 4 s after the reply");
            break;
        }
    }
    link->invalidate();
    link->readSocketManager().waitForPendingReads(std::chrono::seconds(10));
}
BENCHMARK(BM_HeartbeatAsTheDaemonSendsIt)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(12)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace ravaviza

BENCHMARK_MAIN();
