// Each user's services in that user's own runtime folder (/run/user/<uid> under the root), which
// only root or logind makes: other users can neither make, link, shadow nor block it, root never
// uses or follows anything else found under a user's number, and the older release's tree, where
// anyone could make folders, is removed without following its links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "messaging/Tessel.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/Endpoint.h"
#include "platform/ipc/MessagePort.h"
#include "platform/ipc/tests/TestRoot.h"
#include "platform/paths/Paths.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using ipc::ServiceKind;
using ipctest::PeerProcess;
using ipctest::uniqueName;
using tessel::TesselClient;
using tessel::TesselNoSuchPort;
using tessel::TesselReplyReceived;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;  // the other user; PeerProcess takes its group of the same number

const std::vector<uint8_t> kBlob{'A', 'B', 'C', 'D'};

// What root's client gets from NAME in uid's scope; nothing when no service answers.
std::optional<std::vector<uint8_t>> askAsRoot(const std::string& name, std::optional<uid_t> uid,
                                              uint64_t* code = nullptr) {
    TesselClient client;
    client.setSendTimeout(std::chrono::seconds(5));
    client.setReceiveTimeout(std::chrono::seconds(5));
    client.setUserScope(uid);
    uint64_t ignored = 0;
    return client.sendMessageWithName(name, {'x'}, 1, code ? code : &ignored);
}

class UserFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
        struct passwd* daemon = ::getpwuid(kDaemon);
        if (!daemon || daemon->pw_gid != kDaemon) GTEST_SKIP() << "no user daemon of uid and gid 1";
        ASSERT_TRUE(ipc::ensureRuntimeFolder());
        // Each case starts with no user's folder, as after boot.
        fs::remove_all(paths::userRuntimeParent());
    }

    // The user's folder as logind makes it at sign-in: root's 0755 parent, the user's 0700 folder.
    static void makeAsLogind(uid_t uid) {
        const std::string parent = paths::userRuntimeParent();
        fs::create_directories(parent);
        ASSERT_EQ(::chmod(fs::path(parent).parent_path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
        const std::string folder = paths::userRuntimeFolder(uid);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    }

    static void expectUsersOwn(uid_t uid) {
        struct stat st {};
        ASSERT_EQ(::lstat(paths::userRuntimeFolder(uid).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
};

TEST_F(UserFolder, UserServesInTheFolderLogindMadeNeverInOneItMakesItself) {
    const std::string name = uniqueName("RavAvizaUIIPCListeningKey");
    {
        PeerProcess early({"tessel-serve-user", name, "blob"}, kNobody);
        EXPECT_TRUE(early.expectLine("listening 0")) << "no folder yet: the user's port does not open";
        struct stat st {};
        EXPECT_NE(::lstat(paths::userRuntimeFolder(kNobody).c_str(), &st), 0) << "the user made no folder";
    }

    makeAsLogind(kNobody);
    PeerProcess app({"tessel-serve-user", name, "blob"}, kNobody);
    ASSERT_TRUE(app.expectLine("listening 1"));
    expectUsersOwn(kNobody);

    uint64_t code = 0;
    EXPECT_EQ(askAsRoot(name, kNobody, &code), kBlob);
    EXPECT_EQ(code, uint64_t(TesselReplyReceived));
    EXPECT_FALSE(askAsRoot(name, std::nullopt, &code));
    EXPECT_EQ(code, uint64_t(TesselNoSuchPort)) << "root's names are another name space";
}

// Callers find the signed-in user's services through the console user.
TEST_F(UserFolder, ConsoleUsersScopeComesFromTheSeat) {
    std::string root = testsupport::TempRootEnvironment::path();
    std::filesystem::remove(root + "/run/systemd/seats/seat0");
    EXPECT_FALSE(ipc::consoleUserScope()) << "nobody at the console";

    testsupport::signInAtScreen(root, "nobody", "user", "c7");
    std::optional<ipc::Scope> scope = ipc::consoleUserScope();
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->user, std::optional<uid_t>(kNobody));

    makeAsLogind(kNobody);
    std::string name = uniqueName("RavAvizaUIIPCListeningKey");
    PeerProcess app({"tessel-serve-user", name, "blob"}, kNobody);
    ASSERT_TRUE(app.expectLine("listening 1"));
    EXPECT_EQ(
        ipc::sendMessage(name, 1, {}, std::chrono::seconds(5), std::chrono::seconds(5), 1024, *scope).status,
        ipc::MessageStatus::Success);
    std::filesystem::remove(root + "/run/systemd/seats/seat0");
}

// Before and after the other user signs in, a user tries every way to take or block that user's
// folder and names; the other user's service opens all the same and root reaches it.
TEST_F(UserFolder, NoUserCanMakeLinkShadowOrBlockAnotherUsersFolder) {
    const std::string rootName = uniqueName("HollinIPCListenKey");
    PeerProcess impostor({"tessel-serve", rootName, "blob"}, kNobody);
    EXPECT_TRUE(impostor.expectLine("listening 0")) << "a user registers no root name";
    EXPECT_FALSE(ipc::canOpenPort(rootName));

    for (bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "the other user's folder made at sign-in" : "no folder yet");
        fs::remove_all(paths::userRuntimeParent());
        if (signedIn) makeAsLogind(kDaemon);
        const std::string name = uniqueName("RavAvizaUIIPCListeningKey");

        PeerProcess squatter({"squat-user", std::to_string(kDaemon), name}, kNobody);
        EXPECT_TRUE(squatter.expectLine("squatted nothing"));
        struct stat st {};
        EXPECT_NE(::lstat(paths::legacyUserRuntimeParent().c_str(), &st), 0);
        if (!signedIn) {
            EXPECT_NE(::lstat(paths::userRuntimeFolder(kDaemon).c_str(), &st), 0);
            // Root makes it where logind has not, as logind would.
            ASSERT_TRUE(ipc::openUserRuntimeFolder(kDaemon, true).valid());
        }
        expectUsersOwn(kDaemon);

        PeerProcess victim({"tessel-serve-user", name, "blob"}, kDaemon);
        ASSERT_TRUE(victim.expectLine("listening 1")) << "the other user's port opens";
        EXPECT_EQ(askAsRoot(name, kDaemon), kBlob) << "and root reaches it";
    }
}

// Only root (or logind) can put anything under a user's number. Whatever is there that is not the
// user's own sound folder is neither used nor changed, and no link is followed; the same holds
// for the parent.
TEST_F(UserFolder, FolderThatIsNotTheUsersOwnIsRefusedAndLeftAlone) {
    const std::string elsewhere = testsupport::TempRootEnvironment::path() + "/elsewhere";
    struct Case {
        const char* what;
        uid_t uid;
        std::function<void(const std::string&)> plant;
    };
    const Case cases[] = {
        {"link to a sound folder of the user's", 4300,
         [&](const std::string& at) {
             fs::create_directories(elsewhere);
             ASSERT_EQ(::chown(elsewhere.c_str(), 4300, 4300), 0);
             ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0);
         }},
        {"another user's folder", 4301,
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
         }},
        {"the user's, writable by others", 4302,
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(at.c_str(), 01777), 0);
             ASSERT_EQ(::chown(at.c_str(), 4302, 4302), 0);
         }},
        {"the user's, writable by its group", 4303,
         [](const std::string& at) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(at.c_str(), 0770), 0);
             ASSERT_EQ(::chown(at.c_str(), 4303, 4303), 0);
         }},
        {"a file of the user's", 4304,
         [](const std::string& at) {
             std::ofstream(at) << "x";
             ASSERT_EQ(::chown(at.c_str(), 4304, 4304), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeAsLogind(kNobody);  // makes the parent; nobody's own folder stays usable throughout
        const std::string at = paths::userRuntimeFolder(c.uid);
        c.plant(at);
        struct stat before {};
        ASSERT_EQ(::lstat(at.c_str(), &before), 0);

        EXPECT_FALSE(ipc::openUserRuntimeFolder(c.uid, true).valid());
        const std::string name = uniqueName("planted");
        EXPECT_FALSE(
            ipc::ListeningEndpoint::open(ServiceKind::MessagePort, name, false, ipc::Scope::ofUser(c.uid)));
        EXPECT_EQ(ipc::sendMessage(name, 1, {}, std::chrono::seconds(1), std::chrono::seconds(1), 1024,
                                   ipc::Scope::ofUser(c.uid))
                      .status,
                  ipc::MessageStatus::NoSuchPort);

        struct stat after {};
        ASSERT_EQ(::lstat(at.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made through the link";
        }
        EXPECT_TRUE(ipc::openUserRuntimeFolder(kNobody, false).valid());
        fs::remove_all(paths::userRuntimeParent());
        fs::remove_all(elsewhere);
    }

    // The parent itself: writable by others, or a link to a sound folder, it is not used.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "parent is a link" : "parent is writable by others");
        makeAsLogind(kNobody);
        const std::string parent = paths::userRuntimeParent();
        if (link) {
            ASSERT_EQ(::rename(parent.c_str(), (parent + ".real").c_str()), 0);
            ASSERT_EQ(::symlink("user.real", parent.c_str()), 0);
        } else {
            ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
        }
        EXPECT_FALSE(ipc::openUserRuntimeFolder(kNobody, true).valid());
        EXPECT_FALSE(ipc::openUserRuntimeFolder(kNobody, false).valid());
        fs::remove_all(parent);
        fs::remove_all(parent + ".real");
    }
}

// An older release kept users' folders in <runtime>/user, where any user could make entries,
// links among them. Root removes that tree when it prepares the runtime folder, and what its
// links lead to stays.
TEST_F(UserFolder, OlderReleasesUserTreeIsRemovedWithoutFollowingLinks) {
    const std::string runtime = paths::runtimeFolder();
    const std::string legacy = paths::legacyUserRuntimeParent();
    const std::string precious = testsupport::TempRootEnvironment::path() + "/precious";
    fs::create_directories(precious);
    std::ofstream(precious + "/keep") << "root's";

    for (bool legacyIsLink : {false, true}) {
        SCOPED_TRACE(legacyIsLink ? "the old parent is a link" : "the old tree");
        if (legacyIsLink) {
            ASSERT_EQ(::symlink(precious.c_str(), legacy.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(legacy.c_str(), 01733), 0);
            const std::string own = legacy + "/65534";
            fs::create_directories(own + "/a/b/c");
            std::ofstream(own + "/a/b/c/file") << "x";
            std::ofstream(own + "/lock") << "x";
            ASSERT_EQ(::symlink(precious.c_str(), (own + "/escape").c_str()), 0);
            ASSERT_EQ(::symlink(precious.c_str(), (own + "/a/b/escape").c_str()), 0);
            ASSERT_EQ(::symlink(precious.c_str(), (legacy + "/4301").c_str()), 0);
            for (const auto& entry : fs::recursive_directory_iterator(legacy))
                ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
        }

        ASSERT_TRUE(ipc::ensureRuntimeFolder());
        struct stat st {};
        EXPECT_NE(::lstat(legacy.c_str(), &st), 0) << "the old tree is gone";
        for (const auto& entry : fs::directory_iterator(runtime))
            EXPECT_EQ(entry.path().filename().string().rfind(".user", 0), std::string::npos)
                << entry.path() << " left behind";
        EXPECT_TRUE(fs::is_directory(precious));
        EXPECT_TRUE(fs::exists(precious + "/keep")) << "a link in the tree was followed";
    }
}

// A process that still writes in the old tree, through folders it holds open at many levels,
// cannot keep root removing it: the removal ends while the writer still writes, and the tree is
// out of the users' reach.
TEST_F(UserFolder, OlderReleasesUserTreeIsLeftAsideWhileSomebodyStillWritesInIt) {
    const std::string legacy = paths::legacyUserRuntimeParent();
    ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
    std::string level = legacy + "/4301";
    std::vector<fileio::UniqueFd> held;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(::mkdir(level.c_str(), 0755), 0) << level;
        held.emplace_back(::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(held.back().valid());
        level += "/d";
    }
    // Below the held folders, a chain deeper than the removal goes.
    for (int i = 0; i < 40; ++i) level += "/d";
    fs::create_directories(level);
    std::atomic<bool> stop{false}, writing{true};
    std::atomic<uint64_t> rounds{0};
    std::thread writer([&] {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (uint64_t n = 0; !stop && std::chrono::steady_clock::now() < giveUp; ++n) {
            for (const fileio::UniqueFd& fd : held) {
                const std::string name = "f" + std::to_string(n);
                const int file = ::openat(fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (file >= 0) ::close(file);
            }
            ++rounds;
        }
        writing = false;
    });
    ASSERT_TRUE(testsupport::eventually([&] { return rounds.load() > 0; }, std::chrono::seconds(30)));
    const bool returned = ipc::ensureRuntimeFolder();
    const bool whileWriting = writing.load();
    stop = true;
    writer.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(whileWriting) << "the removal waited for the writer to give up";
    struct stat st {};
    EXPECT_NE(::lstat(legacy.c_str(), &st), 0) << "the old tree is moved out of the users' reach";
}

// A socket file in a user's folder that leads to a service of somebody else is not that user's
// service, even when it leads to root's own.
TEST_F(UserFolder, LinkInAUsersFolderDoesNotPassForItsService) {
    std::string name = uniqueName("linked");
    auto port = ipc::LocalMessagePort::create(name, [](ipc::LocalMessagePort&, int32_t, const ipc::Bytes&) {
        return std::optional<ipc::Bytes>(ipc::Bytes{'r'});
    });
    ASSERT_TRUE(port);
    std::thread serve([port] { port->run(); });
    ipc::Scope user = ipc::Scope::ofUser(kNobody);
    makeAsLogind(kNobody);
    std::string link = ipc::socketPath(ServiceKind::MessagePort, name, user);
    ASSERT_EQ(::symlink(ipc::socketPath(ServiceKind::MessagePort, name).c_str(), link.c_str()), 0);

    EXPECT_EQ(
        ipc::sendMessage(name, 1, {}, std::chrono::seconds(2), std::chrono::seconds(2), 1024, user).status,
        ipc::MessageStatus::NoSuchPort);
    EXPECT_EQ(ipc::sendMessage(name, 1, {}, std::chrono::seconds(2), std::chrono::seconds(2)).status,
              ipc::MessageStatus::Success);
    ::unlink(link.c_str());
    port->invalidate();
    serve.join();

    // Nor is the socket a link leads to even connected to: a user cannot have root open a
    // connection to a listener of the user's choosing.
    const std::string listening = testsupport::TempRootEnvironment::path() + "/listening";
    fileio::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(listening.size(), sizeof address.sun_path);
    listening.copy(address.sun_path, listening.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    ASSERT_EQ(::symlink(listening.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ipc::connectToService(ServiceKind::MessagePort, name,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(2), user));
    EXPECT_LT(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), 0) << "root connected to it";
    ::unlink(link.c_str());
}

// Where root makes a user's folder on the machine itself, the folder gets a tmpfs of the user's
// capped as logind caps it, so that the user cannot fill /run through it.
TEST(UserFolderCap, RootMadeFolderIsACappedFileSystemOfTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    testsupport::TempFolder mountPoint("rav-cap");
    fileio::UniqueFd folder(::open(mountPoint.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    if (!ipc::capUserRuntimeFolder(folder.get(), kNobody, kNobody)) {
        if (errno == EPERM) GTEST_SKIP() << "mounting is not permitted here";
        FAIL() << "mount: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path()};

    struct statfs fsInfo {};
    ASSERT_EQ(::statfs(mountPoint.path().c_str(), &fsInfo), 0);
    EXPECT_EQ(static_cast<unsigned long>(fsInfo.f_type), 0x01021994ul) << "a tmpfs";
    const unsigned long long capacity = static_cast<unsigned long long>(fsInfo.f_blocks) * fsInfo.f_bsize;
    const unsigned long long memory =
        static_cast<unsigned long long>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
    EXPECT_GT(capacity, 0u);
    EXPECT_LE(capacity, memory / 10 + static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
    struct stat st {};
    ASSERT_EQ(::stat(mountPoint.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace

}  // namespace ravaviza
