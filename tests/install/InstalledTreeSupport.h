// Shared by the tests of the installed product: running a program with a given environment, our
// launchd started for a temporary root, the ELF files of a tree, and ending every process that
// carries the root in its environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFiles.h"

namespace ravaviza::installtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunResult {
    int status = -1;     // exit status; -1 killed by a signal, -2 past the deadline
    std::string output;  // standard output and standard error together
};

// Runs argv with the given environment (nothing inherited), collecting its output, within limit.
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit = 120s) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // Its own process group: what it leaves behind is ended with the root, not with the test.
        ::setpgid(0, 0);
        ::execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    RunResult result;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool exited = false;
    while (true) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
        if (exited) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;  // one more read for what is left in the pipe
            continue;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fds[0]);
            result.status = -2;
            return result;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::close(fds[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// PATH and the sanitizers' options under an instrumented build.
inline std::vector<std::string> baseEnvironment() {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

#ifdef CMAKE_COMMAND
// Lays the install rules' tree out under root (as `DESTDIR=root cmake --install`).
inline RunResult installTree(const std::string& root) {
    auto env = baseEnvironment();
    env.push_back("DESTDIR=" + root);
    return run({CMAKE_COMMAND, "--install", RAVAVIZA_TEST_BINARY_DIR, "--prefix", "/"}, env);
}
#endif

// The environment of the product's programs in root: the root, no display.
inline std::vector<std::string> productEnvironment(const std::string& root) {
    auto env = baseEnvironment();
    env.push_back("RAVAVIZA_ROOT=" + root);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
}

// Our launchd from root's tool folder, its standard error in root/launchd.log.
inline pid_t startLaunchd(const std::string& root, bool bootJobs = false) {
    const std::string program = root + "/usr/libexec/ravaviza/launchd";
    std::vector<std::string> env = productEnvironment(root);
    env.push_back("RAVAVIZA_LAUNCHD_EXIT_TIMEOUT=2");
    const pid_t test = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        testsupport::stopWithTest(test);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int null = ::open("/dev/null", O_RDWR);
        int log = ::open((root + "/launchd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(log, 2);
        ::setpgid(0, 0);
        char noBoot[] = "--no-boot-jobs";
        char* argv[] = {const_cast<char*>(program.c_str()), bootJobs ? nullptr : noBoot, nullptr};
        ::execve(argv[0], argv, envp.data());
        _exit(127);
    }
    return pid;
}

inline bool launchdAnswers(const std::string& root) {
    return run({root + "/usr/libexec/ravaviza/launchctl", "list"}, productEnvironment(root), 10s).status == 0;
}

// Stops launchd (its jobs with it) and waits for it.
inline void stopLaunchd(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!testsupport::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 20s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Live processes (this one aside) whose environment carries root as the product's root.
inline std::vector<pid_t> processesOfRoot(const std::string& root) {
    std::vector<pid_t> out;
    const std::string needle = "RAVAVIZA_ROOT=" + root + '\0';
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        pid_t pid = static_cast<pid_t>(std::strtol(it->path().filename().c_str(), nullptr, 10));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::string env = testsupport::readText(it->path() / "environ");
        if (env.starts_with(needle) || env.find('\0' + needle) != std::string::npos) out.push_back(pid);
    }
    return out;
}

inline void endProcessesOfRoot(const std::string& root) {
    for (pid_t pid : processesOfRoot(root)) ::kill(pid, SIGKILL);
    testsupport::eventually([&] {
        for (pid_t pid : processesOfRoot(root))
            if (testsupport::alive(pid)) return false;
        return true;
    });
}

// Regular files under folder (links not followed) that begin with the ELF magic.
inline std::vector<fs::path> elfFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        char magic[4] = {};
        std::ifstream in(it->path(), std::ios::binary);
        if (in.read(magic, 4) && std::string(magic, 4) == std::string("\x7f"
                                                                      "ELF"))
            out.push_back(it->path());
    }
    return out;
}

}  // namespace ravaviza::installtest
