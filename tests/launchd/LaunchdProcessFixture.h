// The fixture of the tests that run our launchd and launchctl as real processes in a temporary
// root: starting the supervisor, running launchctl, writing job files, finding the processes
// started for the root.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/archive/Plist.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza::launchdtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr uid_t kNobody = 65534;
using testsupport::alive;
using testsupport::readText;

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return testsupport::eventually(condition, limit);
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (at most 30 s) and collects its output.
inline Outcome runProgram(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    auto end = std::chrono::steady_clock::now() + 30s;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) ::close(p.fd);
    }
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The list line of a label split at tabs, as `launchctl list | grep LABEL | awk` reads it.
inline std::optional<std::vector<std::string>> listEntry(const std::string& listing,
                                                         const std::string& label) {
    for (const std::string& line : lines(listing)) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
        if (cols.size() == 3 && cols[2] == label) return cols;
    }
    return std::nullopt;
}

class launchd_Process : public ::testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        fs::create_directories(root_ / "jobs");
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (HasFailure()) std::cerr << "launchd log:\n" << readText(root_ / "launchd.log");
        // Whatever still runs for this root (a failed test's orphans) goes with it.
        for (pid_t pid : processesOfThisRoot()) ::kill(pid, SIGKILL);
    }

    // The throttle in seconds, as RAVAVIZA_LAUNCHD_THROTTLE takes it.
    pid_t spawnLaunchd(const char* throttle = "0.2") {
        pid_t pid = ::fork();
        if (pid == 0) {
            int log = ::open((root_ / "launchd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, 2);
            ::setenv("RAVAVIZA_LAUNCHD_THROTTLE", throttle, 1);
            ::setenv("RAVAVIZA_LAUNCHD_EXIT_TIMEOUT", "2", 1);
            ::execl(LAUNCHD_EXECUTABLE, LAUNCHD_EXECUTABLE, static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    void startLaunchd(const char* throttle = "0.2") {
        pid_ = spawnLaunchd(throttle);
        ASSERT_TRUE(waitFor([&] { return launchctl({"list"}).status == 0; })) << "launchd did not come up";
    }

    Outcome launchctl(std::vector<std::string> args) {
        args.insert(args.begin(), LAUNCHCTL_EXECUTABLE);
        return runProgram(args);
    }

    std::string writeJob(const std::string& label, std::vector<std::string> args, bool runAtLoad,
                         bool keepAlive, archive::PlistFormat format = archive::PlistFormat::Xml,
                         fs::path folder = {}) {
        archive::Array argv;
        for (const std::string& a : args) argv.emplace_back(a);
        archive::Dictionary d{{"Label", label},
                              {"ProgramArguments", std::move(argv)},
                              {"RunAtLoad", runAtLoad},
                              {"KeepAlive", keepAlive}};
        std::string path = ((folder.empty() ? root_ / "jobs" : folder) / (label + ".plist")).string();
        EXPECT_TRUE(archive::writePlistFile(d, path, format));
        return path;
    }

    // Live processes (this test process aside) started for this root: their environment holds it.
    std::vector<pid_t> processesOfThisRoot(const std::string& cmdline = {}) const {
        std::vector<pid_t> out;
        const std::string marker = "RAVAVIZA_ROOT=" + root_.string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
            if (pid <= 0 || pid == ::getpid() || !alive(pid)) continue;
            if (!cmdline.empty() && readText(entry.path() / "cmdline") != cmdline) continue;
            std::string env = readText(entry.path() / "environ");
            for (size_t at = 0; at < env.size();) {
                size_t end = env.find('\0', at);
                if (env.compare(at, end - at, marker) == 0 && end - at == marker.size()) {
                    out.push_back(pid);
                    break;
                }
                at = end == std::string::npos ? env.size() : end + 1;
            }
        }
        return out;
    }

    // A shell that ignores SIGTERM (its child sleep too) and then creates the ready file.
    std::vector<std::string> stubbornScript(const std::string& ready) {
        // The path goes in as an argument ($1), never as part of the shell line.
        return {"/bin/sh", "-c", "trap '' TERM; sleep 60 & touch \"$1\"; wait", "sh",
                (root_ / ready).string()};
    }

    // The running pid of a job from `launchctl list`, or 0.
    pid_t listedPid(const std::string& label) {
        auto entry = listEntry(launchctl({"list"}).out, label);
        return entry && (*entry)[0] != "-" ? std::stoi((*entry)[0]) : 0;
    }

    testsupport::TempRoot tempRoot_{"launchd-process", 0755};
    fs::path root_ = tempRoot_.path();
    pid_t pid_ = -1;
};

}  // namespace ravaviza::launchdtest
