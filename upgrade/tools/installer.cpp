// The system installer's stand-in: `installer -pkg FILE -target /` installs the Debian package
// FILE with dpkg into the product's filesystem root (its maintainer scripts run unchrooted there).
// Exit status 0 only when dpkg succeeded.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "platform/tools/ToolMain.h"

int main(int argc, char** argv) {
    using namespace ravaviza;
    if (auto answered =
            tooling::answerHelpOrVersion(argc, argv, "installer", "usage: installer -pkg FILE -target /\n"))
        return *answered;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 4 || args[0] != "-pkg" || args[2] != "-target" || args[3] != "/" || args[1].empty()) {
        std::fprintf(stderr, "usage: installer -pkg FILE -target /\n");
        return 2;
    }
    std::string root = paths::root();
    if (root.empty()) root = "/";
    spawn::Options options;
    options.program = "dpkg";
    options.argv = {"dpkg", "--root=" + root};
    // Under another root the package's scripts run from here, not chrooted into a tree that has no
    // shell of its own; dpkg names that root to them in DPKG_ROOT.
    if (root != "/") options.argv.push_back("--force-script-chrootless");
    options.argv.insert(options.argv.end(), {"-i", "--", args[1]});
    // dpkg's output is kept in memory and passed on once it has ended: the package's scripts
    // reload the jobs of the one who asked for the install, and dpkg must not die of a pipe whose
    // reader went with them.
    const int kept = ::memfd_create("installer-output", MFD_CLOEXEC);
    if (kept < 0) {
        std::fprintf(stderr, "installer: cannot keep dpkg's output (errno %d)\n", errno);
        return 1;
    }
    options.output = spawn::Stream::file(kept);
    options.error = spawn::Stream::file(kept);
    int error = 0;
    auto child = spawn::start(options, &error);
    if (!child) {
        ::close(kept);
        std::fprintf(stderr, "installer: cannot run dpkg (errno %d)\n", error);
        return 1;
    }
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ::close(kept);
            return 1;
        }
    }
    const int code = spawn::exitStatusFromWait(status);
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    // Successful output to standard output, a failure's to standard error, where callers look.
    FILE* out = code == 0 ? stdout : stderr;
    while ((n = ::pread(kept, buffer, sizeof buffer, at)) > 0) {
        std::fwrite(buffer, 1, static_cast<size_t>(n), out);
        at += n;
    }
    ::close(kept);
    return code == 0 ? 0 : 1;
}
