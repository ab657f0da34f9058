// Hux's one-copy lock lives in the user's runtime folder. Started as an unprivileged user whose
// folder logind has not made, no copy starts (each says why), so two can never run side by side;
// with the folder, the copy takes its lock there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

class HuxLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start Hux as another user";
    }
    spawn::RunResult runAsNobody(const std::vector<std::string>& args) const {
        spawn::Options o;
        o.program = HUX_EXECUTABLE;
        o.argv = {HUX_EXECUTABLE};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.environment = {"RAVAVIZA_ROOT=" + root_.path(), "HOME=/nonexistent", "QT_QPA_PLATFORM=offscreen",
                         "PATH=/usr/bin:/bin"};
        if (const char* asan = ::getenv("ASAN_OPTIONS"))
            o.environment->push_back(std::string("ASAN_OPTIONS=") + asan);
        o.user = spawn::User{kNobody, kNobody, {}};
        spawn::RunLimits limits;
        limits.deadline = 30s;
        return spawn::run(o, limits);
    }
    static int status(const spawn::RunResult& r) {
        return r.waitStatus ? spawn::exitStatusFromWait(*r.waitStatus) : -1000;
    }

    testsupport::TempRoot root_{"rav-hux-lock", 0755};
};

TEST_F(HuxLockTest, WithoutTheUsersRuntimeFolderNoCopyStarts) {
    const std::string folder = paths::userRuntimeFolder(kNobody);
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE("copy " + std::to_string(copy));
        const spawn::RunResult r = runAsNobody({"-agent"});
        EXPECT_FALSE(r.timedOut) << "a copy started without its lock";
        EXPECT_EQ(status(r), 1);
        EXPECT_NE(r.error.find("no runtime folder " + folder), std::string::npos) << r.error;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the user made no folder of its own";

    // With the folder logind makes at sign-in, the copy holds its lock there (and, given an
    // unknown argument, only logs it).
    fs::create_directories(paths::userRuntimeParent());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const spawn::RunResult r = runAsNobody({"-x"});
    EXPECT_EQ(status(r), 0) << r.error;
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/com.velmora.RavAviza.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

}  // namespace ravaviza
