// Two users' tray-app sessions at once in one root: "daemon" at the screen (alice) and "nobody" in
// a second session (bob), each a real process of its own account. Each reads and writes only its
// own support folder, signs in to its own account record and names itself in its QR text; a
// sign-in that completes after the seat changed hands is stored for the user who signed in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/device/UserAccount.h"
#include "contract/SupportFiles.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/ipc/Endpoint.h"
#include "platform/paths/Paths.h"
#include "platform/spawn/Spawn.h"
#include "tests/support/ClientApiServer.h"
#include "tests/support/PortServer.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"
#include "ui/session/login/HttpSession.h"

namespace ravaviza {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::UserAccount;

constexpr const char* kAlice = "daemon";
constexpr const char* kBob = "nobody";
constexpr const char* kLoginPath = "/api/public/clientlogin/account_login";
constexpr const char* kScanPath = "/api/public/clientlogin/scan_login";

// The environment a user's session starts with: no HOME, so nothing can come from it.
std::vector<std::string> sessionEnvironment(const std::string& root) {
    std::vector<std::string> env{"RAVAVIZA_ROOT=" + root, "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = ::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

// A session peer (SessionPeer.cpp) running as one user, spoken to line by line.
class Peer {
  public:
    Peer(const UserAccount& user, const std::string& root) {
        spawn::Options o;
        o.program = SESSION_PEER;
        o.environment = sessionEnvironment(root);
        o.user = spawn::User{user.uid, user.gid, {}};
        o.input = spawn::Stream::pipe();
        o.output = spawn::Stream::pipe();
        o.error = spawn::Stream::inherit();
        if (auto child = spawn::start(o)) child_ = std::move(*child);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        if (child_.pid <= 0) return;
        child_.input.reset();
        int status = 0;
        if (!testsupport::eventually([&] { return ::waitpid(child_.pid, &status, WNOHANG) == child_.pid; },
                                     10s)) {
            ::kill(child_.pid, SIGKILL);
            ::waitpid(child_.pid, &status, 0);
        }
    }

    bool started() { return child_.pid > 0 && next() == "ready"; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(child_.input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next answer; "(none)" when none comes within a bound far above a loaded machine's need.
    std::string next() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "(none)";
            pollfd p{child_.output.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t n = ::read(child_.output.get(), chunk, sizeof chunk);
            if (n <= 0) return "(ended)";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string& line) {
        send(line);
        return next();
    }

  private:
    spawn::Child child_;
    std::string buffer_;
};

struct Entry {
    std::string path;
    uid_t owner;
};

// Every entry below folder (links not followed) with its owner.
std::vector<Entry> entriesBelow(const std::string& folder) {
    std::vector<Entry> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0) out.push_back({it->path().string(), st.st_uid});
    }
    return out;
}

class TwoUsersSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the users' sessions";
        auto alice = UserAccount::named(kAlice);
        auto bob = UserAccount::named(kBob);
        if (!alice || !bob) GTEST_SKIP() << "needs the accounts daemon and nobody";
        alice_ = *alice;
        bob_ = *bob;
        for (const UserAccount* user : {&alice_, &bob_}) {
            ASSERT_EQ(user->home.rfind(root_.path() + "/", 0), 0u) << "homes lie under the temporary root";
            fs::create_directories(user->home);
            ASSERT_EQ(::chown(user->home.c_str(), user->uid, user->gid), 0);
            ASSERT_EQ(::chmod(user->home.c_str(), 0755), 0);
        }
        fs::create_directories(root_.at("/root"));
        fs::create_directories(paths::machineSupportFolder());
        ASSERT_GT(server_.port(), 0);
        const std::string port = std::to_string(server_.port());
        ASSERT_TRUE(archive::archiveRootObjectToFile(
            archive::Array{archive::Array{"127.0.0.1", port},
                           archive::Array{"127.0.0.1", std::to_string(testsupport::closedPort())},
                           archive::Array{"127.0.0.1", port}},
            paths::serverConfigFile()));
        ::chmod(paths::serverConfigFile().c_str(), 0644);
        root_.signInAtScreen(kAlice, "user", "c1");
    }

    // The seat's active session goes to user (its own session c2 or c1).
    void atScreen(const UserAccount& user) {
        const std::string session = &user == &alice_ ? "c1" : "c2";
        root_.signInAtScreen(user.name, "user", session);
    }

    std::string supportFolder(const UserAccount& user) const {
        return contract::userSupportFolder(user.home);
    }
    std::string file(const UserAccount& user, const std::string& name) const {
        return supportFolder(user) + "/" + name;
    }
    // The userid of the login.archive in the user's folder; "" when there is none.
    std::string storedUserid(const UserAccount& user) const {
        auto decoded =
            archive::unarchiveObjectWithFile(file(user, contract::kLoginArchive), {"AccountModel"});
        if (!decoded || !decoded.value->object()) return "";
        const auto& fields = decoded.value->object()->fields;
        auto it = fields.find("userid");
        return it != fields.end() && it->second.string() ? *it->second.string() : "";
    }
    // The phone scans the QR text as account; the server answers with the fields it decoded.
    nlohmann::json scan(const std::string& qrAnswer, const std::string& account) {
        const std::string marker = "scan_login?v=";
        const size_t at = qrAnswer.find(marker);
        EXPECT_NE(at, std::string::npos) << qrAnswer;
        if (at == std::string::npos) return {};
        const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + kScanPath +
                                "?user=" + account + "&v=" + qrAnswer.substr(at + marker.size());
        EXPECT_EQ(hux::HttpSession::perform({"GET", url, "", {}, 20s}).error, std::nullopt);
        return server_.lastBody(kScanPath).value_or(nlohmann::json());
    }
    // Each user's home holds only entries of that user: neither session wrote into the other's.
    void expectEachHomeHoldsOnlyItsOwnUsersFiles() {
        for (const UserAccount* user : {&alice_, &bob_}) {
            for (const Entry& e : entriesBelow(user->home))
                EXPECT_EQ(e.owner, user->uid) << e.path << " in " << user->name << "'s home";
        }
        EXPECT_FALSE(fs::exists(contract::userSupportFolder(root_.at("/root"))));
    }

    testsupport::TempRoot root_{"rav-two-users", 0755};
    testsupport::TempFolder serverFolder_{"rav-two-users-server"};
    testsupport::ClientApiServer server_{serverFolder_.path()};
    UserAccount alice_, bob_;
};

TEST_F(TwoUsersSessionTest, EachSessionKeepsToItsOwnFolderAccountAndQrUser) {
    Peer alice(alice_, root_.path());
    Peer bob(bob_, root_.path());
    ASSERT_TRUE(alice.started());
    ASSERT_TRUE(bob.started());

    EXPECT_EQ(alice.ask("whoami"), "whoami daemon " + supportFolder(alice_));
    EXPECT_EQ(bob.ask("whoami"), "whoami nobody " + supportFolder(bob_)) << "bob is not at the screen";

    // Each session's nonce is its own, in its own folder.
    const std::string aliceSole = alice.ask("soleid");
    const std::string bobSole = bob.ask("soleid");
    ASSERT_NE(aliceSole, "soleid none");
    ASSERT_NE(bobSole, "soleid none");
    EXPECT_NE(aliceSole, bobSole);
    EXPECT_TRUE(fs::exists(file(alice_, contract::kSoleIdArchive)));
    EXPECT_TRUE(fs::exists(file(bob_, contract::kSoleIdArchive)));

    // Both sign in at the same time, each to its own account record.
    alice.send("signin alice-id secret-a");
    bob.send("signin bob-id secret-b");
    EXPECT_EQ(alice.next(), "signin 1");
    EXPECT_EQ(bob.next(), "signin 1");
    EXPECT_EQ(alice.ask("record"), "record alice-id User alice-id TGT-alice-id-1");
    EXPECT_EQ(bob.ask("record"), "record bob-id User bob-id TGT-bob-id-1");
    EXPECT_EQ(storedUserid(alice_), "alice-id");
    EXPECT_EQ(storedUserid(bob_), "bob-id");
    std::map<std::string, std::string> soleOfUser;
    for (const auto& request : server_.requests(kLoginPath))
        soleOfUser[request["body"].value("userid", "")] = request["body"].value("soleid", "");
    EXPECT_EQ("soleid " + soleOfUser["alice-id"], aliceSole);
    EXPECT_EQ("soleid " + soleOfUser["bob-id"], bobSole);

    // Each QR text names the account its app runs as, whoever is at the screen.
    EXPECT_EQ(scan(alice.ask("qrtext"), "phone-a").value("login_user", "?"), kAlice);
    EXPECT_EQ(scan(bob.ask("qrtext"), "phone-b").value("login_user", "?"), kBob);

    // The logs went to each user's own home.
    EXPECT_FALSE(entriesBelow(alice_.home + "/Library/Logs/RavAviza/Logs").empty());
    EXPECT_FALSE(entriesBelow(bob_.home + "/Library/Logs/RavAviza/Logs").empty());
    alice.send("quit");
    bob.send("quit");
    expectEachHomeHoldsOnlyItsOwnUsersFiles();
}

TEST_F(TwoUsersSessionTest, ASignInCompletingAfterTheSeatChangedHandsStaysWithTheUserWhoSignedIn) {
    Peer alice(alice_, root_.path());
    Peer bob(bob_, root_.path());
    ASSERT_TRUE(alice.started());
    ASSERT_TRUE(bob.started());
    ASSERT_NE(alice.ask("soleid"), "soleid none");
    ASSERT_NE(bob.ask("soleid"), "soleid none");

    // The server identifies a QR sign-in by the device, which both sessions share: one at a time.
    struct Step {
        Peer& peer;
        const UserAccount& user;
        const UserAccount& other;
        const char* phoneAccount;
    };
    for (const Step& step : {Step{alice, alice_, bob_, "alice-qr"}, Step{bob, bob_, alice_, "bob-qr"}}) {
        SCOPED_TRACE(step.user.name);
        atScreen(step.user);
        const std::string qr = step.peer.ask("qrtext");
        EXPECT_EQ(step.peer.ask("qrpoll"), "qrpoll 0") << "nobody has scanned yet";

        // Mid sign-in the other user takes the seat; then the phone scans.
        atScreen(step.other);
        EXPECT_EQ(scan(qr, step.phoneAccount).value("login_user", "?"), step.user.name);
        EXPECT_EQ(step.peer.ask("qrpoll"), "qrpoll 1");
        EXPECT_EQ(step.peer.ask("record"), "record " + std::string(step.phoneAccount) + " User " +
                                               step.phoneAccount + " QR-" + step.phoneAccount + "-1");
        EXPECT_EQ(storedUserid(step.user), step.phoneAccount);
    }
    EXPECT_EQ(storedUserid(alice_), "alice-qr") << "bob's sign-in left alice's record alone";
    alice.send("quit");
    bob.send("quit");
    expectEachHomeHoldsOnlyItsOwnUsersFiles();
}

// The app itself, offscreen: alice's, bob's and root's copies at once, alice at the screen. Each
// makes its nonce and its log in its own account's home, and after the seat goes to bob a copy
// that starts then still keeps to its own.
TEST_F(TwoUsersSessionTest, EachUsersHuxKeepsToItsOwnAccountWhoeverIsAtTheScreen) {
    struct Running {
        const UserAccount* user;
        std::optional<spawn::Child> child;
    };
    auto rootAccount = UserAccount::ofProcess();
    ASSERT_TRUE(rootAccount);
    auto startHux = [&](const UserAccount& user) {
        if (user.uid != 0) ipc::openUserRuntimeFolder(user.uid, true);  // as a session's login makes it
        spawn::Options o;
        o.program = HUX_EXECUTABLE;
        o.argv = {HUX_EXECUTABLE, "-agent"};
        o.environment = sessionEnvironment(root_.path());
        if (user.uid != 0) o.user = spawn::User{user.uid, user.gid, {}};
        return Running{&user, spawn::start(o).toOptional()};
    };
    auto started = [&](const UserAccount& user) {
        return testsupport::eventually([&] { return fs::exists(file(user, contract::kSoleIdArchive)); }, 60s);
    };
    std::vector<Running> running;
    running.push_back(startHux(alice_));
    running.push_back(startHux(*rootAccount));
    for (const Running& r : running) {
        ASSERT_TRUE(r.child) << r.user->name;
        EXPECT_TRUE(started(*r.user)) << r.user->name << "'s copy made no nonce in its own folder";
    }
    atScreen(bob_);
    running.push_back(startHux(bob_));
    ASSERT_TRUE(running.back().child);
    EXPECT_TRUE(started(bob_)) << "bob's copy made no nonce in its own folder";

    for (Running& r : running) {
        ::kill(r.child->pid, SIGTERM);
        int status = 0;
        EXPECT_TRUE(testsupport::eventually(
            [&] { return ::waitpid(r.child->pid, &status, WNOHANG) == r.child->pid; }, 60s))
            << r.user->name << "'s copy did not end on SIGTERM";
    }
    EXPECT_FALSE(entriesBelow(alice_.home + "/Library/Logs/RavAviza/Logs").empty());
    EXPECT_FALSE(entriesBelow(bob_.home + "/Library/Logs/RavAviza/Logs").empty());
    for (const UserAccount* user : {&alice_, &bob_}) {
        for (const Entry& e : entriesBelow(user->home))
            EXPECT_EQ(e.owner, user->uid) << e.path << " in " << user->name << "'s home";
    }
    EXPECT_TRUE(fs::exists(file(*rootAccount, contract::kSoleIdArchive)));
}

}  // namespace

}  // namespace ravaviza
