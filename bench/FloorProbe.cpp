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
// With --mirror after --tick it also does the rest of the daemon's idle work, each part at the
// least it costs on the queues the daemon must run it on:
// - one request to URL for each byte on its standard input (bench/daemon/installed_product.py
//   writes a byte for each request the daemon's wheel sends the server): the request thread reads
//   the order, gathers the interfaces' addresses (getifaddrs) and writes two lines; the write
//   thread sends it at its next three-second tick on a handle whose connection it keeps, and
//   writes two lines before and two after the reply; a parse thread writes the last line. Four
//   wakes a request: the order, the tick, the reply, the parse.
// - every two minutes (the wheel's round for its 71 s interval) the business check on a thread of
//   its own: a round trip with each of the report service, the policy runner, the runner's timer
//   policy and launchd (here a child process that echoes), and a line for each that answered.
// - every six minutes (for 321 s) the memory check on that thread: one read of /proc/self/status.
//
// With --resident KIB first it also grows to that resident size with touched memory it never
// looks at again: on a virtual machine a sleeping thread's wake-up can cost more the more memory
// its process holds, so a floor for the daemon must hold as much as the daemon does.
//
// With --follow (after --resident, if any) it stands in for one of the product's other processes
// at the least each of its wakes can cost: it loads nothing more, does no work, and wakes once for
// each byte on its standard input (bench/daemon/installed_product.py writes one for each time that
// process was seen to run), the first on the read itself and the rest a millisecond apart, as the
// wakes of one burst of the process's own work come close together.
#include <curl/curl.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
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

// A thread that runs what is handed to it, one job at a time, and sleeps in between: one wake a
// hand-off, as each of the daemon's queues costs.
struct Handoff {
    const char* name = "floor.handoff";
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), name);
            run();
        });
    }
    void give(std::function<void()> job) {
        {
            std::lock_guard lock(m);
            jobs.push_back(std::move(job));
        }
        cv.notify_one();
    }
    void run() {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return stop || !jobs.empty(); });
            if (stop) return;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    ~Handoff() { finish(); }
    void finish() {
        if (!thread.joinable()) return;
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_one();
        thread.join();
    }
};

// The write thread: requests wait for its next three-second tick. It sleeps in a read of a timer
// descriptor that the thread queuing a request arms for that tick, so queuing costs it no wake of
// its own.
struct WriteTick {
    static constexpr std::chrono::seconds kInterval{3};
    fileio::UniqueFd timer{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)};
    std::mutex m;
    std::deque<std::function<void()>> queued;
    bool armed = false;
    bool stop = false;
    const std::chrono::steady_clock::time_point phase = std::chrono::steady_clock::now();
    std::thread thread;

    void arm(std::chrono::steady_clock::time_point at) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
    }
    void start() {
        thread = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "floor.write");
            run();
        });
    }
    void queue(std::function<void()> send) {
        std::lock_guard lock(m);
        queued.push_back(std::move(send));
        if (armed) return;
        armed = true;
        const auto ticks = (std::chrono::steady_clock::now() - phase) / kInterval + 1;
        arm(phase + ticks * kInterval);
    }
    ~WriteTick() { finish(); }
    void finish() {
        if (!thread.joinable()) return;
        {
            std::lock_guard lock(m);
            stop = true;
            arm(std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(1));
        }
        thread.join();
    }
    void run() {
        for (;;) {
            uint64_t expirations = 0;
            if (::read(timer.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) continue;
            std::deque<std::function<void()>> due;
            {
                std::lock_guard lock(m);
                if (stop) return;
                armed = false;
                due.swap(queued);
            }
            for (auto& send : due) send();
        }
    }
};

// The peers the business check asks whether they live: a child process answers each message on
// its end of a socket pair with one of its own, as the report service, the policy runner and
// launchd answer the daemon. It ends when the floor does (its ends read end of file).
struct Peers {
    static constexpr int kCount = 4;
    int ends[kCount] = {-1, -1, -1, -1};

    bool start() {
        int theirs[kCount];
        for (int i = 0; i < kCount; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
            ends[i] = pair[0];
            theirs[i] = pair[1];
        }
        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            for (int i = 0; i < kCount; ++i) ::close(ends[i]);
            answer(theirs);
        }
        for (int i = 0; i < kCount; ++i) ::close(theirs[i]);
        return true;
    }
    [[noreturn]] static void answer(const int* fds) {
        pollfd watch[kCount];
        for (int i = 0; i < kCount; ++i) watch[i] = pollfd{fds[i], POLLIN, 0};
        char message[128];
        std::memset(message, 'a', sizeof message);
        char in[512];
        for (;;) {
            if (::poll(watch, kCount, -1) < 0) {
                if (errno == EINTR) continue;
                ::_exit(0);
            }
            for (auto& w : watch) {
                if (w.revents == 0) continue;
                if (::read(w.fd, in, sizeof in) <= 0) ::_exit(0);
                [[maybe_unused]] auto n = ::write(w.fd, message, 82);
            }
        }
    }
    // One message out and one answer in, as a liveness call makes.
    bool ask(int i) const {
        char message[107];
        std::memset(message, 'q', sizeof message);
        if (::write(ends[i], message, sizeof message) != static_cast<ssize_t>(sizeof message)) return false;
        char answer[128];
        return ::read(ends[i], answer, sizeof answer) > 0;
    }
};

// Every interface's link-layer and IP addresses, as a request's body carries them.
std::string interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string text;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_name)
            text += std::string(a->ifa_name) + ":" + std::to_string(a->ifa_addr->sa_family) + " ";
    }
    ::freeifaddrs(list);
    return text;
}

// The daemon's idle work beyond the wheel and the probe: its requests, its business check and its
// memory check, each on the threads the daemon must run it on.
struct IdleWork {
    std::string url;
    LineWriter* writer = nullptr;
    // Declared before the threads that use it, so it outlives them.
    std::unique_ptr<CURL, void (*)(CURL*)> link{nullptr, curl_easy_cleanup};
    Peers peers;
    Handoff parse;
    Handoff protect;
    WriteTick write;  // hands each reply to parse: ended before it

    // Starts the threads; the caller starts the peers before any thread, as they need a fork.
    bool start() {
        if (!write.timer) return false;
        link.reset(curl_easy_init());
        parse.name = "floor.parse";
        protect.name = "floor.protect";
        parse.start();
        protect.start();
        write.start();
        return true;
    }

    // The request thread: one request for each byte on standard input, until it ends.
    void readOrders() {
        ::pthread_setname_np(::pthread_self(), "floor.request");
        char orders[64];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, orders, sizeof orders);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) request();
        }
    }

    void request() {
        writer->add("request: start timer request, the scheduler's line for the task\n");
        writer->add("request: interface addresses " + interfaceAddresses() + "\n");
        write.queue([this] {
            writer->add("request: connect to the server, host and port of the link in the line\n");
            writer->add("request: start send data, name of the request in the line\n");
            const bool answered = ping(link.get(), url);
            writer->add(std::string("request: response data ") + (answered ? "answered" : "failed") +
                        ", length and name of the request in the line\n");
            writer->add("request: saved the server that answered, host and port in the line\n");
            parse.give([this] { writer->add("request: parse read data, type of the reply in the line\n"); });
        });
    }

    void businessCheck() {
        protect.give([this] {
            static const char* const kLines[] = {"report service is running", "policy runner is running",
                                                 "policy runner's timer policy is live", nullptr};
            for (int i = 0; i < Peers::kCount; ++i) {
                const bool live = peers.ask(i);
                if (kLines[i] && live) writer->add(std::string("business check: ") + kLines[i] + "\n");
            }
        });
    }

    void memoryCheck() {
        protect.give([] {
            std::ifstream status("/proc/self/status");
            std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
        });
    }

    void finish() {
        write.finish();
        parse.finish();
        protect.finish();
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

// Wakes as the followed process did, until its standard input ends or a signal ends it.
int follow() {
    char orders[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, orders, sizeof orders);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (ssize_t i = 1; i < n; ++i) {
            const timespec millisecond{0, 1000000};
            ::nanosleep(&millisecond, nullptr);
        }
    }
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
    if (argc == 2 && std::strcmp(argv[1], "--follow") == 0 && resident >= 0) {
        // Ended by the signal's default action: nothing here needs an orderly end.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        std::vector<std::unique_ptr<char[]>> ballast;
        growTo(resident, ballast);
        std::puts("READY");
        std::fflush(stdout);
        return follow();
    }
    const bool mirror = argc == 5 && std::strcmp(argv[4], "--mirror") == 0;
    const bool tick = (argc == 4 || mirror) && std::strcmp(argv[1], "--tick") == 0;
    if ((argc != 1 && !tick) || resident < 0) {
        std::fprintf(stderr, "usage: %s [--resident KIB] [--tick ROOT URL [--mirror] | --follow]\n", program);
        return 2;
    }
    IdleWork idle;
    if (mirror && !idle.peers.start()) {
        std::fprintf(stderr, "%s: cannot start the peers: %s\n", program, std::strerror(errno));
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The probe's handle, whose connection is kept from one probe to the next, and its thread.
    std::unique_ptr<CURL, void (*)(CURL*)> probeLink(nullptr, curl_easy_cleanup);
    Handoff prober;
    prober.name = "floor.probe";
    std::string url;
    LineWriter writer;
    std::thread ordersThread;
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
        url = argv[3];
        if (!writer.open(root + "/floor.log")) {
            std::fprintf(stderr, "%s: cannot open %s/floor.log\n", program, root.c_str());
            return 1;
        }
        probeLink.reset(curl_easy_init());
        prober.start();
        if (mirror) {
            idle.url = url;
            idle.writer = &writer;
            if (!idle.start()) {
                std::fprintf(stderr, "%s: cannot start the request threads\n", program);
                return 1;
            }
            ordersThread = std::thread([&idle] { idle.readOrders(); });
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
    for (unsigned long count = 0; !stopRequested; ++count) {
        next += std::chrono::seconds(1);
        cv.wait_until(lock, next, [] { return stopRequested != 0; });
        if (!tick) continue;
        signIn->readEvents(std::chrono::steady_clock::now());
        signIn->takeBatch();
        if (count % 20 == 0) {
            prober.give([&] {
                const bool first = ping(probeLink.get(), url);
                const bool second = !first && ping(probeLink.get(), url);
                writer.add(std::string("network probe: ") + (first || second ? "up" : "down") + "\n");
            });
        }
        // The daemon's wheel comes to a task's slot once a minute and runs it once its interval has
        // passed: the business check (71 s) every second minute, the memory check (321 s) every
        // sixth.
        if (mirror && count % 120 == 11) idle.businessCheck();
        if (mirror && count % 360 == 21) idle.memoryCheck();
    }
    prober.finish();
    // The request thread waits in a read of standard input that nothing here can end: the process
    // ends around it.
    if (ordersThread.joinable()) {
        idle.finish();
        std::_Exit(0);
    }
    curl_global_cleanup();
    return 0;
}
