// The least any process built like the daemon can cost: libcurl initialised as the daemon does
// it (which starts OpenSSL), libstdc++ loaded, and one thread that wakes once a second, as the
// daemon's one-second wheel must. bench/daemon/bench_daemon.py measures it beside the daemon, on
// the same machine at the same time, so the daemon's figures can be read against what no change
// of ours can go below.
//
// With --tick ROOT URL it also does the work the daemon's wheel cannot leave out while idle: each
// second the sign-in check's one read of the inotify descriptor that watches the seat, session and
// utmp files under ROOT, and every twentieth second the network
// probe (a GET of URL from a second thread, as the tick must not wait for the network, on one
// handle whose connection is kept from one probe to the next, as the daemon keeps its probe's;
// a second GET when the first fails) and its one log line, written by the thread that has it, as
// the daemon's logger writes a line on the caller's thread while its queue is idle: appended to
// ROOT/floor.log, then the logger's small state file (the bytes written so far) rewritten in place.
//
// With --mirror after --tick it also makes one request of its own for each byte that comes on its
// standard input: a third thread reads them, GETs URL on a handle of its own whose connection it
// keeps, and writes one log line. bench/daemon/installed_product.py writes a byte for each request
// the daemon's wheel sends the server, so the floor makes as many round trips as the daemon does,
// each at the least it can cost: one wake for the order and one for the reply.
//
// With --resident KIB first it also grows to that resident size with touched memory it never
// looks at again: on a virtual machine a sleeping thread's wake-up can cost more the more memory
// its process holds, so a floor for the daemon must hold as much as the daemon does.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/PathWatch.h"
#include "platform/core/UniqueFd.h"

namespace ravaviza {

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onTerm(int) {
    stopRequested = 1;
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

bool ping(CURL* curl, const std::string& url) {
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 200L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    return ok;
}

// The log: each line appended by the thread that has it, then the state file rewritten in place.
struct LineWriter {
    fileio::UniqueFd log;
    fileio::UniqueFd state;
    std::mutex m;
    size_t written = 0;

    bool open(const std::string& path) {
        log = fileio::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        state = fileio::UniqueFd(::open((path + ".state").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        return log && state;
    }

    void add(const std::string& line) {
        std::lock_guard lock(m);
        const ssize_t n = ::write(log.get(), line.data(), line.size());
        if (n > 0) written += static_cast<size_t>(n);
        const std::string size = std::to_string(written);
        [[maybe_unused]] auto w = ::pwrite(state.get(), size.data(), size.size(), 0);
    }
};

// The second thread: waits for a probe request, pings twice and writes one line.
struct Prober {
    std::string url;
    LineWriter* writer = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool wanted = false;
    bool stop = false;

    void run() {
        const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return wanted || stop; });
            if (stop) return;
            wanted = false;
            lock.unlock();
            const bool first = ping(curl.get(), url);
            const bool second = !first && ping(curl.get(), url);
            writer->add(std::string("network probe: ") + (first || second ? "up" : "down") + "\n");
            lock.lock();
        }
    }
};

// The third thread: one GET of the url for each byte on standard input, until it ends.
struct Mirror {
    std::string url;
    LineWriter* writer = nullptr;

    void run() {
        const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        char orders[64];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, orders, sizeof orders);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i)
                writer->add(std::string("request: ") + (ping(curl.get(), url) ? "answered" : "failed") +
                            "\n");
        }
    }
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Touches fresh memory a quarter mebibyte at a time until the process holds `kib` resident; the blocks
// stay allocated for the process's life.
void growTo(long kib, std::vector<std::unique_ptr<char[]>>& blocks) {
    constexpr size_t kBlock = 256u << 10;
    for (long now = residentKiB(); now >= 0 && now < kib; now = residentKiB()) {
        blocks.push_back(std::make_unique<char[]>(kBlock));
        for (size_t i = 0; i < kBlock; i += 4096) blocks.back()[i] = 1;
    }
}

template <typename Worker>
void stopWorker(Worker& worker, std::thread& thread) {
    if (!thread.joinable()) return;
    {
        std::lock_guard lock(worker.m);
        worker.stop = true;
    }
    worker.cv.notify_one();
    thread.join();
}
}  // namespace

}  // namespace ravaviza

int main(int argc, char** argv) {
    using namespace ravaviza;
    std::signal(SIGTERM, onTerm);
    std::signal(SIGINT, onTerm);
    const char* program = argv[0];
    long resident = 0;
    if (argc >= 3 && std::strcmp(argv[1], "--resident") == 0) {
        char* end = nullptr;
        resident = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0') resident = -1;
        argc -= 2;
        argv += 2;
    }
    const bool mirror = argc == 5 && std::strcmp(argv[4], "--mirror") == 0;
    const bool tick = (argc == 4 || mirror) && std::strcmp(argv[1], "--tick") == 0;
    if ((argc != 1 && !tick) || resident < 0) {
        std::fprintf(stderr, "usage: %s [--resident KIB] [--tick ROOT URL [--mirror]]\n", program);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Prober prober;
    LineWriter writer;
    Mirror mirrored;
    std::thread proberThread;
    std::thread mirrorThread;
    std::unique_ptr<fileio::PathWatch> signIn;
    if (tick) {
        const std::string root = argv[2];
        signIn = std::make_unique<fileio::PathWatch>(
            std::vector<std::string>{root + "/run/systemd/seats/seat0", root + "/run/systemd/sessions/",
                                     root + "/var/run/utmp"},
            true);
        if (!signIn->open()) {
            std::fprintf(stderr, "%s: cannot watch the sign-in files under %s\n", program, root.c_str());
            return 1;
        }
        prober.url = argv[3];
        prober.writer = &writer;
        if (!writer.open(root + "/floor.log")) {
            std::fprintf(stderr, "%s: cannot open %s/floor.log\n", program, root.c_str());
            return 1;
        }
        proberThread = std::thread([&prober] { prober.run(); });
        if (mirror) {
            mirrored.url = prober.url;
            mirrored.writer = &writer;
            mirrorThread = std::thread([&mirrored] { mirrored.run(); });
        }
    }
    std::vector<std::unique_ptr<char[]>> ballast;
    growTo(resident, ballast);
    std::puts("READY");
    std::fflush(stdout);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    auto next = std::chrono::steady_clock::now();
    for (unsigned count = 0; !stopRequested; count = (count + 1) % 60) {
        next += std::chrono::seconds(1);
        cv.wait_until(lock, next, [] { return stopRequested != 0; });
        if (!tick) continue;
        signIn->readEvents(std::chrono::steady_clock::now());
        signIn->takeBatch();
        if (count % 20 == 0) {
            {
                std::lock_guard probeLock(prober.m);
                prober.wanted = true;
            }
            prober.cv.notify_one();
        }
    }
    stopWorker(prober, proberThread);
    // The mirror's thread waits in a read of standard input that nothing here can end: the process
    // ends around it.
    if (mirrorThread.joinable()) std::_Exit(0);
    curl_global_cleanup();
    return 0;
}
