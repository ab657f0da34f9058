// ravaviza-logfolder as installed, run as pkexec runs it (no RAVAVIZA_ROOT, PKEXEC_UID set): it
// gives the asking user's own log folder back to that user, and nothing a caller names or links
// can turn root's change of owner onto anything else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "InstalledTreeSupport.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class LogFolderCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<testsupport::TempFolder>("rav-logfolder", 0755);
        const installtest::RunResult r = installtest::installTree(root_->path());
        installStatus_ = r.status;
        installOutput_ = r.output;
    }
    static void TearDownTestSuite() { root_.reset(); }
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "folders of another user are made and changed";
        ASSERT_EQ(installStatus_, 0) << installOutput_;
    }

    static int run(std::vector<std::string> args, const std::vector<std::string>& env,
                   std::optional<uid_t> as = std::nullopt) {
        args.insert(args.begin(), root_->path() + "/usr/sbin/ravaviza-logfolder");
        return installtest::runCommand(args, env, as).status;
    }
    static uid_t ownerOf(const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    }
    static void own(const fs::path& path, uid_t owner) {
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    }

    static inline std::unique_ptr<testsupport::TempFolder> root_;
    static inline int installStatus_ = -1;
    static inline std::string installOutput_;
};

TEST_F(LogFolderCommand, GivesOnlyTheAskingUsersOwnLogFolderBack) {
    // nobody's home as the password database names it, under the product root.
    const fs::path home = fs::path(root_->path()) / "nonexistent";
    const fs::path folder = home / "Library/Logs/RavAviza";
    const fs::path elsewhere = fs::path(root_->path()) / "elsewhere";
    const std::vector<std::string> pkexec{"PATH=/usr/bin:/bin", "PKEXEC_UID=" + std::to_string(kNobody)};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> env;
        std::optional<uid_t> as;
        std::vector<std::string> args;
        int status;
        uid_t folderOwner;     // of folder afterwards (its link's target where it is a link)
        uid_t elsewhereOwner;  // of what a link leads to
    };
    auto plainTree = [&](uid_t folderOwner) {
        fs::remove_all(home);
        fs::create_directories(folder);
        for (const fs::path& p : {home, home / "Library", home / "Library/Logs"}) own(p, kNobody);
        own(folder, folderOwner);
    };
    auto linkedAt = [&](const fs::path& link, const fs::path& target) {
        fs::remove_all(link);
        fs::create_directories(target);
        fs::create_directory_symlink(target, link);
        own(link, kNobody);
    };
    const std::vector<Case> cases{
        {"a folder root made", [&] { plainTree(0); }, pkexec, std::nullopt, {}, 0, kNobody, 0},
        {"already the user's", [&] { plainTree(kNobody); }, pkexec, std::nullopt, {}, 0, kNobody, 0},
        // The user can rename another account's folder under the name: it is not theirs to have.
        {"another account's folder under the name", [&] { plainTree(1); }, pkexec, std::nullopt, {}, 0, 1, 0},
        {"the folder a link to root's",
         [&] {
             plainTree(0);
             linkedAt(folder, elsewhere);
         },
         pkexec,
         std::nullopt,
         {},
         0,
         0,
         0},
        {"Library a link to root's",
         [&] {
             plainTree(0);
             linkedAt(home / "Library", elsewhere / "Library");
             fs::create_directories(elsewhere / "Library/Logs/RavAviza");
         },
         pkexec,
         std::nullopt,
         {},
         3,
         0,
         0},
        {"root asking for itself", [&] { plainTree(0); }, {"PATH=/usr/bin:/bin"}, std::nullopt, {}, 1, 0, 0},
        {"run by the user", [&] { plainTree(0); }, pkexec, kNobody, {}, 1, 0, 0},
        {"a path given", [&] { plainTree(0); }, pkexec, std::nullopt, {elsewhere.string()}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        c.arrange();
        EXPECT_EQ(run(c.args, c.env, c.as), c.status);
        EXPECT_EQ(ownerOf(fs::is_symlink(folder) ? elsewhere : folder), c.folderOwner);
        EXPECT_EQ(ownerOf(elsewhere), c.elsewhereOwner);
        if (fs::exists(elsewhere / "Library/Logs/RavAviza")) {
            EXPECT_EQ(ownerOf(elsewhere / "Library/Logs/RavAviza"), 0u);
        }
    }
}

}  // namespace

}  // namespace ravaviza
