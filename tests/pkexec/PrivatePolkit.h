// The machine's real pkexec and polkitd with rules, actions and a system bus of the test's own. A
// mount namespace of the test's covers /etc/polkit-1/rules.d, /usr/share/polkit-1/rules.d,
// /usr/share/polkit-1/actions and /run/dbus with temporary folders; a system bus (dbus-daemon
// --system) and polkitd run there, and commands are run there as any account. Nothing of the
// machine's polkit or bus is read or written, and the namespace goes with its last process.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza::polkittest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kPkexec = "/usr/bin/pkexec";
inline constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
inline constexpr const char* kBus = "/usr/bin/dbus-daemon";
inline constexpr const char* kBusSend = "/usr/bin/dbus-send";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

inline std::optional<Account> account(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return Account{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir ? found->pw_dir : ""};
}

// A command run in the namespace: as the account when one is given (from a child that drops to
// it, so a setuid program such as pkexec sees a real user), with env alone.
struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::optional<Account> as;
};

struct Ran {
    int status = -1;     // exit status; -1 ended by a signal, -2 past its deadline (then killed)
    std::string output;  // standard output and standard error together
};

// Why this machine cannot host a private polkit (empty when it can): a test skips with the text.
inline std::string unavailable() {
    if (::geteuid() != 0) return "the test must run as root to make a mount namespace";
    for (const char* program : {kPkexec, kPolkitd, kBus, kBusSend})
        if (::access(program, X_OK) != 0)
            return std::string("no ") + program + " (packages pkexec, polkitd, dbus)";
    struct stat st {};
    if (::stat(kPkexec, &st) != 0 || st.st_uid != 0 || !(st.st_mode & S_ISUID))
        return std::string(kPkexec) + " is not setuid root";
    struct statvfs fsStat {};
    if (::statvfs(kPkexec, &fsStat) == 0 && (fsStat.f_flag & ST_NOSUID))
        return std::string(kPkexec) + " lies on a nosuid file system";
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
        return "no_new_privs is set: setuid programs gain nothing";
    for (const char* folder : {"/etc/polkit-1/rules.d", "/usr/share/polkit-1/actions", "/run"})
        if (!fs::is_directory(folder)) return std::string("no ") + folder + " to cover";
    if (!fs::exists("/usr/share/dbus-1/system.conf")) return "no system bus configuration";
    for (const char* user : {"polkitd", "messagebus"})
        if (!account(user)) return std::string("no account ") + user;
    return {};
}

class PrivatePolkit {
  public:
    struct Started {
        bool ok = false;
        bool unsupported = false;  // the machine refuses the namespace or a mount: skip, not fail
        std::string why;
    };

    explicit PrivatePolkit(std::string folder) : folder_(std::move(folder)) {
        for (const char* sub : {"rules", "share-rules", "actions", "run-dbus"}) {
            fs::create_directories(folder_ + "/" + sub);
            ::chmod((folder_ + "/" + sub).c_str(), 0755);
        }
    }
    PrivatePolkit(const PrivatePolkit&) = delete;
    PrivatePolkit& operator=(const PrivatePolkit&) = delete;
    ~PrivatePolkit() { stop(); }

    // What polkitd reads: an action file (name ends in .policy), the rules.
    void addAction(const std::string& name, const std::string& text) const {
        testsupport::writeFile(folder_ + "/actions/" + name, text);
    }
    void setRules(const std::string& text) const {
        testsupport::writeFile(folder_ + "/rules/50-test.rules", text);
    }

    Started start() {
        // Prepared before the fork: the child of a threaded process makes system calls only.
        std::vector<std::pair<std::string, std::string>> binds{
            {folder_ + "/rules", "/etc/polkit-1/rules.d"},
            {folder_ + "/actions", "/usr/share/polkit-1/actions"},
        };
        if (fs::is_directory("/usr/share/polkit-1/rules.d"))
            binds.emplace_back(folder_ + "/share-rules", "/usr/share/polkit-1/rules.d");
        // Without the machine's /run/dbus a tmpfs covers /run, so the mount point is not made on the
        // machine.
        const bool runDbus = fs::is_directory("/run/dbus");
        if (runDbus) binds.emplace_back(folder_ + "/run-dbus", "/run/dbus");
        const std::string busLog = folder_ + "/bus.log";
        std::vector<std::string> busArgv{kBus, "--system", "--nofork", "--nopidfile"};
        std::vector<char*> args = pointers(busArgv);
        std::vector<std::string> busEnv{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        std::vector<char*> envp = pointers(busEnv);

        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return {false, false, "pipe2: " + std::string(std::strerror(errno))};
        const pid_t pid = ::fork();
        if (pid == 0) {
            struct Failure {
                int step;
                int error;
            };
            auto fail = [&](int step) {
                const Failure f{step, errno};
                [[maybe_unused]] ssize_t n = ::write(report[1], &f, sizeof f);
                ::_exit(120);
            };
            ::setpgid(0, 0);
            if (::unshare(CLONE_NEWNS) != 0) fail(0);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(1);
            if (!runDbus) {
                if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(2);
                if (::mkdir("/run/dbus", 0755) != 0) fail(2);
            }
            for (const auto& [from, to] : binds)
                if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) fail(2);
            const int null = ::open("/dev/null", O_RDWR);
            const int log = ::open(busLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execve(args[0], args.data(), envp.data());
            fail(3);
        }
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            return {false, false, "fork: " + std::string(std::strerror(errno))};
        }
        int failure[2] = {0, 0};
        const ssize_t got = ::read(report[0], failure, sizeof failure);
        ::close(report[0]);
        if (got == static_cast<ssize_t>(sizeof failure)) {
            ::waitpid(pid, nullptr, 0);
            static const char* const kSteps[] = {"unshare(CLONE_NEWNS)", "making / private",
                                                 "mounting over the machine's polkit and bus folders",
                                                 "starting dbus-daemon"};
            const std::string why = std::string(kSteps[failure[0]]) + ": " + std::strerror(failure[1]);
            // A container without CAP_SYS_ADMIN refuses the namespace or its mounts.
            if (failure[0] < 3) return {false, true, "no private mount namespace here: " + why};
            return {false, false, why};
        }
        bus_ = pid;
        namespace_ = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (namespace_ < 0 || ::fstat(namespace_, &st) != 0)
            return {false, false, "the system bus ended at once; it said:\n" + testsupport::readText(busLog)};
        namespaceInode_ = st.st_ino;

        const std::string socket = "/proc/" + std::to_string(pid) + "/root/run/dbus/system_bus_socket";
        if (!testsupport::eventually([&] { return fs::exists(socket); }, 30s))
            return {false, false,
                    "no system bus socket within 30 s; the bus said:\n" + testsupport::readText(busLog)};
        polkitd_ =
            spawn({{kPolkitd, "--no-debug"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, {}}, "polkitd.log");
        const Command owner{{kBusSend, "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"},
                            {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                            {}};
        if (!testsupport::eventually(
                [&] { return run(owner, 10s).output.find("boolean true") != std::string::npos; }, 30s, 50ms))
            return {false, false,
                    "polkitd took no name on the private bus within 30 s; it said:\n" +
                        testsupport::readText(folder_ + "/polkitd.log")};
        return {true, false, {}};
    }

    // Starts the command in the namespace, in a process group of its own; its output goes to a
    // file named after logName in the folder.
    pid_t spawn(const Command& command, const std::string& logName = {}) {
        const std::string log =
            folder_ + "/" + (logName.empty() ? "run-" + std::to_string(++runs_) + ".log" : logName);
        std::vector<std::string> argv = command.argv;
        std::vector<std::string> env = command.env;
        std::vector<char*> args = pointers(argv);
        std::vector<char*> envp = pointers(env);
        const int ns = namespace_;
        const std::optional<Account> as = command.as;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setns(ns, CLONE_NEWNS) != 0 || ::chdir("/") != 0) ::_exit(120);
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
                       ::setresuid(as->uid, as->uid, as->uid) != 0))
                ::_exit(121);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(122);
        }
        if (pid > 0) {
            ::setpgid(pid, pid);  // either side may come first
            logs_.emplace_back(pid, log);
        }
        return pid;
    }

    // Waits for a process spawn() started, within limit (then kills its group).
    Ran wait(pid_t pid, std::chrono::milliseconds limit) {
        Ran ran;
        int status = 0;
        if (testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 5ms)) {
            ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ran.status = -2;
        }
        for (const auto& [started, log] : logs_)
            if (started == pid) ran.output = testsupport::readText(log);
        return ran;
    }

    Ran run(const Command& command, std::chrono::milliseconds limit = 60s) {
        const pid_t pid = spawn(command);
        if (pid <= 0) return {};
        return wait(pid, limit);
    }

    // Ends polkitd, the bus and anything else left in the namespace, each wait bounded.
    void stop() {
        for (pid_t* pid : {&polkitd_, &bus_}) {
            if (*pid <= 0) continue;
            ::kill(*pid, SIGTERM);
            if (!testsupport::eventually([&] { return ::waitpid(*pid, nullptr, WNOHANG) == *pid; }, 10s)) {
                ::kill(-*pid, SIGKILL);
                ::waitpid(*pid, nullptr, 0);
            }
            *pid = -1;
        }
        if (namespace_ >= 0) {
            // Killed in rounds: a process may fork between a listing and its kill.
            testsupport::eventually(
                [&] {
                    const std::vector<pid_t> left = inNamespace();
                    for (pid_t pid : left) ::kill(pid, SIGKILL);
                    return left.empty();
                },
                10s, 50ms);
            ::close(namespace_);
            namespace_ = -1;
        }
    }

    // Live processes in the namespace (this one never is).
    std::vector<pid_t> inNamespace() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const pid_t pid = static_cast<pid_t>(std::strtol(it->path().filename().c_str(), nullptr, 10));
            struct stat st {};
            if (pid <= 0 || ::stat((it->path() / "ns/mnt").c_str(), &st) != 0) continue;
            if (st.st_ino == namespaceInode_ && testsupport::alive(pid)) out.push_back(pid);
        }
        return out;
    }

    const std::string& folder() const { return folder_; }

  private:
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (std::string& s : strings) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    }

    std::string folder_;
    pid_t bus_ = -1;
    pid_t polkitd_ = -1;
    int namespace_ = -1;
    ino_t namespaceInode_ = 0;
    int runs_ = 0;
    std::vector<std::pair<pid_t, std::string>> logs_;
};

}  // namespace ravaviza::polkittest
