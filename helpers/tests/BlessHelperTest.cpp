// blesshelper facing a helper whose job list holds text that is not one line: nothing of it is
// installed, as the job file would be XML that other readers refuse and launchd keeps its label
// in a line-based record.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/TempRoot.h"

namespace ravaviza {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLabel = "com.velmora.HostileJobTest";

struct BlessRun {
    int status = -1;
    std::string error;
};

BlessRun bless(const std::string& root, const std::string& helper) {
    spawn::Options o;
    o.program = BLESSHELPER_EXECUTABLE;
    o.argv = {BLESSHELPER_EXECUTABLE, "--root", root, kLabel, helper};
    spawn::RunLimits limits;
    limits.deadline = std::chrono::seconds(30);
    spawn::RunResult run = spawn::run(std::move(o), limits);
    BlessRun result;
    if (run.waitStatus) result.status = spawn::exitStatusFromWait(*run.waitStatus);
    result.error = run.error;
    return result;
}

TEST(BlessHelper, JobListWithControlCharactersIsNotInstalled) {
    struct Case {
        const char* name;
        const char* helper;
        const char* rootSuffix;
    } cases[] = {
        {"a control character in an environment value", HOSTILE_JOB_HELPER_1, ""},
        {"a line break in a path", HOSTILE_JOB_HELPER_2, ""},
        {"DEL in a service name", HOSTILE_JOB_HELPER_3, ""},
        {"a line break in the root, which the program path takes", HOSTILE_JOB_HELPER_0, "/a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempRoot root{"bless-hostile"};
        const std::string prefix = root.path() + c.rootSuffix;
        BlessRun run = bless(prefix, c.helper);
        EXPECT_EQ(run.status, 4);
        EXPECT_NE(run.error.find("holds text that is not one line"), std::string::npos) << run.error;
        ::setenv("RAVAVIZA_ROOT", prefix.c_str(), 1);
        EXPECT_FALSE(fs::exists(paths::installedHelper(kLabel)));
        EXPECT_FALSE(fs::exists(paths::helperJobFile(kLabel)));
    }
}

TEST(BlessHelper, OrdinaryJobListIsWritten) {
    // No launchd runs here, so loading fails after the job file is written.
    testsupport::TempRoot root{"bless-plain"};
    BlessRun run = bless(root.path(), HOSTILE_JOB_HELPER_0);
    EXPECT_EQ(run.status, 6) << run.error;
    EXPECT_TRUE(fs::exists(paths::installedHelper(kLabel)));
    EXPECT_TRUE(fs::exists(paths::helperJobFile(kLabel)));
}

// launchd runs as root whatever lies in the helper folder, and pkexec keeps its caller's umask:
// the folders blesshelper makes or writes into are root's alone, whatever umask it was given.
TEST(BlessHelper, HelperFoldersAreRootsAloneWhateverTheCallersUmask) {
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t other = nobody ? nobody->pw_uid : 65534;
    struct Case {
        const char* name;
        mode_t callerMask;
        int helperFolderMode;  // -1: missing
        uid_t helperFolderOwner;
        int status;  // 6: installed (no launchd runs here to load it); 5: refused
    } cases[] = {
        {"umask 000, no folders yet", 0, -1, 0, 6},
        {"umask 002, no folders yet", 002, -1, 0, 6},
        {"root's folder left writable by all", 022, 0777, 0, 6},
        {"another user's folder", 022, 0755, other, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempRoot root{"bless-umask", 0755};
        ::setenv("RAVAVIZA_ROOT", root.path().c_str(), 1);
        const std::string folder = paths::privilegedHelperFolder();
        if (c.helperFolderMode >= 0) {
            fs::create_directories(folder);
            ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.helperFolderMode)), 0);
            ASSERT_EQ(::chown(folder.c_str(), c.helperFolderOwner, c.helperFolderOwner), 0);
        }
        const mode_t old = ::umask(c.callerMask);
        BlessRun run = bless(root.path(), HOSTILE_JOB_HELPER_0);
        ::umask(old);
        EXPECT_EQ(run.status, c.status) << run.error;
        if (c.status == 5) {
            EXPECT_NE(run.error.find("is not a folder only root can change"), std::string::npos) << run.error;
            EXPECT_FALSE(fs::exists(paths::installedHelper(kLabel)));
            continue;
        }
        for (const std::string& made : {folder, paths::launchDaemonsFolder()}) {
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, 0u) << made;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
        }
        EXPECT_TRUE(fs::exists(paths::installedHelper(kLabel)));
    }
}

}  // namespace

}  // namespace ravaviza
