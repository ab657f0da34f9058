// Whose folder the account record lives in: the daemon's record follows the user at the screen;
// the app's stays with the account the process runs as when the seat changes hands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/account/AccountModel.h"
#include "common/device/UserAccount.h"
#include "common/logger/LogSink.h"
#include "contract/SupportFiles.h"
#include "tests/records/support/RecordsTestSupport.h"

namespace ravaviza {

using common::AccountModel;
using common::AccountModelHelper;
using common::AccountOwner;
using common::UserAccount;
namespace fs = std::filesystem;

namespace {

class AccountOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
        for (const char* name : {"daemon", "games"}) {
            auto user = UserAccount::named(name);
            if (!user) GTEST_SKIP() << "needs the account " << name;
            fs::create_directories(user->home);
            ASSERT_EQ(::chown(user->home.c_str(), user->uid, user->gid), 0);
        }
        fs::create_directories(root_.at("/root"));
    }
    void TearDown() override {
        AccountModelHelper::helper().actFor(AccountOwner::ConsoleUser);
        common::flushProcessLog();
    }
    void atScreen(const std::string& user) {
        recordstest::writeFile(root_.at("/run/systemd/seats/seat0"), "ACTIVE=" + user + "\n");
        recordstest::writeFile(root_.at("/run/systemd/sessions/" + user), "USER=" + user + "\nCLASS=user\n");
    }
    std::string recordOf(const std::string& home) const {
        return contract::userSupportFolder(root_.at(home)) + "/" + contract::kLoginArchive;
    }

    recordstest::TempRoot root_;
};

TEST_F(AccountOwnerTest, TheProcessUserIsTheEffectiveUidsAccountWithItsHomeUnderTheRoot) {
    auto me = UserAccount::ofProcess();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->name, "root");
    EXPECT_EQ(me->uid, 0u);
    EXPECT_EQ(me->home, root_.at("/root"));
    EXPECT_EQ(UserAccount::processUserName(), "root");
    EXPECT_FALSE(UserAccount::named("no-such-user-here-xyz"));
}

TEST_F(AccountOwnerTest, OnlyTheConsoleUsersRecordFollowsTheSeat) {
    struct Case {
        AccountOwner owner;
        const char* homeBefore;  // daemon at the screen
        const char* homeAfter;   // games at the screen
    };
    for (const Case& c : {Case{AccountOwner::ConsoleUser, "/usr/sbin", "/usr/games"},
                          Case{AccountOwner::ProcessUser, "/root", "/root"}}) {
        SCOPED_TRACE(c.owner == AccountOwner::ConsoleUser ? "console user" : "process user");
        AccountModelHelper::helper().actFor(c.owner);
        atScreen("daemon");
        AccountModel first;
        first.userid = "before";
        ASSERT_TRUE(first.save());
        EXPECT_EQ(AccountModel::modelSavePathWithCheck(false), recordOf(c.homeBefore));

        atScreen("games");
        AccountModel second;
        second.userid = "after";
        ASSERT_TRUE(second.save());
        EXPECT_EQ(AccountModel::modelSavePathWithCheck(false), recordOf(c.homeAfter));
        auto read = AccountModel::currentModel();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->userid, "after");

        // Only the homes the record belonged to hold one.
        for (const char* home : {"/usr/sbin", "/usr/games", "/root"}) {
            const bool expected = std::string(home) == c.homeBefore || std::string(home) == c.homeAfter;
            EXPECT_EQ(fs::exists(recordOf(home)), expected) << home;
            fs::remove(recordOf(home));
        }
    }
}

}  // namespace

}  // namespace ravaviza
