// The state archives the session writes on every watchdog tick: a write that changes nothing leaves
// the file as it is (no new file, no sync, no event for the folder's watchers); a write that
// changes the value, or finds the file not as the session left it, replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "contract/SupportFiles.h"
#include "platform/archive/KeyedArchive.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"
#include "ui/session/login/RavAvizaLoginHelper.h"
#include "ui/session/login/UserStateFolder.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using hux::RavAvizaLoginHelper;

struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
    timespec ctime{};
    mode_t mode = 0;
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && mode == o.mode;
    }
};

class StateWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_.signInAtScreen("root");
        fs::create_directories(root_.at("/root"));
    }
    std::string statePath(const std::string& name) const {
        return root_.at(contract::userSupportFolder("/root") + "/") + name;
    }
    FileStamp stamp(const std::string& name) const {
        struct stat st {};
        if (::lstat(statePath(name).c_str(), &st) != 0) return {};
        return {st.st_ino, st.st_mtim, st.st_ctim, st.st_mode};
    }
    std::string stateString(const std::string& name) const {
        auto value = archive::unarchiveObjectWithFile(statePath(name));
        return value && value.value && value.value->string() ? *value.value->string() : "";
    }

    testsupport::TempRoot root_;
};

TEST_F(StateWriteTest, UnchangedNetworkTypeLeavesTheFileUntouched) {
    auto& helper = RavAvizaLoginHelper::sharedInstance();
    helper.creatNetworkTpye(0);
    const FileStamp first = stamp("netType.archive");
    ASSERT_NE(first.inode, 0u);

    for (int tick = 0; tick < 3; ++tick) helper.creatNetworkTpye(0);
    EXPECT_EQ(stamp("netType.archive"), first) << "same value: same inode, times and mode";
    EXPECT_EQ(stateString("netType.archive"), "0");

    helper.creatNetworkTpye(1);
    EXPECT_NE(stamp("netType.archive").inode, first.inode) << "a new value replaces the file";
    EXPECT_EQ(stateString("netType.archive"), "1");
}

// The same value is written again when the file on disk is not exactly what the session would
// write: the write is what puts it right.
TEST_F(StateWriteTest, SameValueRewritesAFileThatIsNotAsWritten) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> spoil;
    };
    const Case cases[] = {
        {"other mode", [](const std::string& path) { ::chmod(path.c_str(), 0644); }},
        {"other bytes of the same length",
         [](const std::string& path) {
             std::string bytes = testsupport::readText(path);
             bytes.back() ^= 1;
             std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"a link to a file holding the archive",
         [](const std::string& path) {
             const std::string target = path + ".elsewhere";
             fs::copy_file(path, target);
             fs::remove(path);
             fs::create_symlink(target, path);
         }},
        {"another owner", [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(hux::UserStateFolder::write("netType.archive", "1"));
        const std::string path = statePath("netType.archive");
        c.spoil(path);
        const FileStamp spoilt = stamp("netType.archive");

        ASSERT_TRUE(hux::UserStateFolder::write("netType.archive", "1"));
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_NE(st.st_ino, spoilt.inode);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(stateString("netType.archive"), "1");
    }
}

}  // namespace

}  // namespace ravaviza
