// The system installer's stand-in: `installer -pkg FILE -target /` installs the Debian package
// FILE with dpkg into the product's filesystem root (its maintainer scripts run unchrooted there),
// and only when it is the product's own package signed with the organisation's key. It checks and
// installs a private copy, so the file dpkg reads is the file that was checked.
// Exit status 0 only when dpkg succeeded; 3 when the package was refused.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/FileIO.h"
#include "platform/core/Result.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/tools/ToolMain.h"
#include "upgrade/dpkg/DpkgRunner.h"
#include "upgrade/dpkg/InterruptedInstall.h"
#include "upgrade/trust/PackageTrust.h"

namespace {

// A copy of the package in a folder of its own that only root can reach, removed with the object.
class PrivateCopy {
  public:
    ~PrivateCopy() {
        if (!file_.empty()) ::unlink(file_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    const std::string& path() const { return file_; }

    // Fails, with the reason, when the source is not a regular file or cannot be copied.
    ravaviza::core::Result<void> make(const std::string& source) {
        using ravaviza::core::textError;
        using ravaviza::fileio::UniqueFd;
        UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return textError("not a regular file: " + source);
        }
        // Beside the package where that folder is root's alone (the upgrade folder), so a user who
        // fills /tmp cannot keep root from installing, nor put gigabytes in a memory-backed /tmp.
        std::string parent = std::filesystem::path(source).parent_path().string();
        if (parent.empty() ||
            !ravaviza::fileio::ownedOnlyBy(parent, ravaviza::fileio::PathKind::Folder, 0, false))
            parent = "/tmp";
        std::string folder = parent + "/" + ravaviza::dpkgrun::kPrivateCopyPrefix + "XXXXXX";
        if (!::mkdtemp(folder.data())) {
            return textError(std::string("cannot make a private folder: ") + std::strerror(errno));
        }
        folder_ = folder;
        file_ = folder_ + "/package.deb";
        UniqueFd out(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            file_.clear();
            return textError(std::string("cannot make the copy: ") + std::strerror(errno));
        }
        off_t left = st.st_size;
        while (left > 0) {
            ssize_t n = ::sendfile(out.get(), in.get(), nullptr, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                return textError(std::string("cannot copy the package: ") +
                                 (n < 0 ? std::strerror(errno) : "it shrank"));
            }
            left -= n;
        }
        if (::fsync(out.get()) != 0) {
            return textError(std::string("cannot copy the package: ") + std::strerror(errno));
        }
        return {};
    }

  private:
    std::string folder_, file_;
};

}  // namespace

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
    PrivateCopy copy;
    if (auto made = copy.make(args[1]); !made) {
        std::fprintf(stderr, "installer: refused %s: %s\n", args[1].c_str(),
                     made.error().failureReason.c_str());
        return 3;
    }
    packagetrust::Settings trust;
    trust.root = root;
    packagetrust::Verdict verdict = packagetrust::verify(copy.path(), trust);
    if (!verdict.trusted) {
        std::fprintf(stderr, "installer: refused %s: %s\n", args[1].c_str(), verdict.reason.c_str());
        return 3;
    }
    // dpkg's output is kept in memory and passed on once it has ended: the package's scripts
    // reload the jobs of the one who asked for the install, and dpkg must not die of a pipe whose
    // reader went with them. Where systemd runs, dpkg runs in a unit of its own, so a restart or
    // stop of the supervisor's service (the upgrade app runs under it) does not end it midway.
    const dpkgrun::Host host = dpkgrun::detectHost();
    const dpkgrun::Outcome ran = dpkgrun::runKept(
        dpkgrun::wrapped(host, dpkgrun::unitName("install"),
                         dpkgrun::dpkgCommand(root, {"-i", "--", copy.path()}), {dpkgrun::kDeferRestart}),
        {dpkgrun::kDeferRestart}, std::chrono::minutes(30));
    if (ran.status == -1 && ran.output.empty()) {
        std::fprintf(stderr, "installer: cannot run dpkg\n");
        return 1;
    }
    const int code = ran.status;
    // Successful output to standard output, a failure's to standard error, where callers look.
    std::fwrite(ran.output.data(), 1, ran.output.size(), code == 0 ? stdout : stderr);
    return code == 0 ? 0 : 1;
}
