// What a local user can make root do through the bridge, with every request file written by a
// real unprivileged account: the server list, the cost of refused files and failed installs, the
// user's own admission profile, and which user's folder is served.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "FixtureCertificate.h"
#include "contract/SupportFiles.h"
#include "daemon/bridge/UserBridge.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/archive/Plist.h"
#include "platform/core/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {

using hollin::UserBridge;

namespace fs = std::filesystem;
using archive::Array;
using archive::Data;
using archive::Dictionary;
using archive::Value;

namespace {

constexpr const char* kProfileId = UserBridge::kTovikProfileIdentifier;

// An account of this machine playing a user: its ids and its support folder under the root.
struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string folder;
};

// Writes bytes to path as the account, in a child that has dropped to it, the way the user's
// app would: the account's own file, mode 0600. False when the account could not write it.
bool writeAsUser(const Account& a, const std::string& path, const std::string& bytes) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(a.gid, a.gid, a.gid) != 0 ||
            ::setresuid(a.uid, a.uid, a.uid) != 0)
            ::_exit(2);
        const std::string temp = path + ".writing";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(3);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        ::_exit(::rename(temp.c_str(), path.c_str()) == 0 ? 0 : 5);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string archived(const Value& v) {
    auto data = archive::archivedData(v);
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// A keyed archive just under the bridge's 4 MiB cap whose root is a list of texts: a decode of
// every byte, and the wrong shape for both a server list and a next-generation policy.
std::string bigArchive(char fill) {
    Array texts;
    for (int i = 0; i < 3900; ++i) texts.emplace_back(std::string(1000, fill) + std::to_string(i));
    std::string bytes = archived(Value(std::move(texts)));
    EXPECT_GT(bytes.size(), 3u << 20);
    EXPECT_LE(bytes.size(), UserBridge::kMaxRequestBytes);
    return bytes;
}

// Counts the opens of each file in a folder, as the kernel reports them.
class OpenCounter {
  public:
    explicit OpenCounter(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0) << folder;
    }
    // The opens since the last call, by file name.
    std::map<std::string, int> take() {
        std::map<std::string, int> opens;
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0) ++opens[e->name];
                p += sizeof(inotify_event) + e->len;
            }
        }
        return opens;
    }

  private:
    fileio::UniqueFd fd_;
};

class BridgeTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_ = paths::machineSupportFolder();
        fs::create_directories(machine_);
        alice_ = account("nobody", 65534, 65534);
        bob_ = account("daemon", 1, 1);
        certificate_ = testsupport::makeCertificate({0x4A, 0x11}, "Alice Laptop");
    }

    Account account(const std::string& name, uid_t uid, gid_t gid) {
        const std::string home = paths::homeFolder(name).value_or("");
        EXPECT_TRUE(home.starts_with(root_.path())) << name;
        EXPECT_TRUE(testsupport::makeOwnedFolders(home, {"/Library", "/Application Support", "/RavAvizaL"},
                                                  uid, gid));
        return {name, uid, gid, contract::userSupportFolder(home)};
    }

    UserBridge::Environment environment(std::string profilesTool = PROFILES_TOOL) {
        UserBridge::Environment env;
        env.consoleUser = [this] {
            std::lock_guard lock(mutex_);
            return console_;
        };
        env.requestPolicyId = [this] {
            std::lock_guard lock(mutex_);
            ++policyRequests_;
        };
        env.restartVpn = [] {};
        env.updateServerConfig = [] {};
        env.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            logs_.push_back(line);
        };
        env.profilesTool = std::move(profilesTool);
        return env;
    }

    void atScreen(const Account& a) {
        std::lock_guard lock(mutex_);
        console_ = a.name;
    }
    void write(const Account& a, const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(writeAsUser(a, a.folder + "/" + name, bytes)) << a.name << " " << name;
    }
    static bool has(const Account& a, const std::string& name) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(a.folder + "/" + name, ec));
    }
    int logCount(const std::string& part) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    std::string profile() const {
        Dictionary ca{{"PayloadType", "com.apple.security.root"},
                      {"PayloadUUID", "A23B9547-4853-4298-8A22-3FEDAEE4FCF5"},
                      {"PayloadContent", Data(certificate_)}};
        Dictionary wifi{
            {"PayloadType", "com.apple.wifi.managed"},
            {"SSID_STR", "Corp-Secure"},
            {"EAPClientConfiguration", Dictionary{{"AcceptEAPTypes", Array{Value(25)}},
                                                  {"UserName", "alice"},
                                                  {"UserPassword", "s3cret"},
                                                  {"PayloadCertificateAnchorUUID",
                                                   Array{Value("A23B9547-4853-4298-8A22-3FEDAEE4FCF5")}}}}};
        Value top = Dictionary{{"PayloadIdentifier", kProfileId},
                               {"PayloadType", "Configuration"},
                               {"PayloadContent", Array{Value(ca), Value(wifi)}}};
        auto bytes = archive::serializePlist(top, archive::PlistFormat::Xml);
        return std::string(bytes->begin(), bytes->end());
    }
    std::string connections() const { return root_.at("/etc/NetworkManager/system-connections"); }
    // The installed keyfiles, by name, with their contents.
    std::map<std::string, std::string> keyfiles() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(connections(), ec))
            out[e.path().filename().string()] = testsupport::readText(e.path());
        return out;
    }

    testsupport::TempRoot root_{"rav-trust", 0755};
    std::string machine_;
    Account alice_, bob_;
    std::vector<uint8_t> certificate_;
    std::mutex mutex_;
    std::string console_;
    std::vector<std::string> logs_;
    int policyRequests_ = 0;
};

const Value kAdminList = Array{Value(Array{Value("mgmt.corp.example"), Value("443")})};
const Value kUsersList = Array{Value(Array{Value("203.0.113.66"), Value("443")})};

// A user names the first server of a machine that has none; over an administrator's list the
// request is refused once in the log, left in place, and never read.
TEST_F(BridgeTrust, UserSetsTheServerListOnlyOnAMachineWithoutOne) {
    struct Case {
        const char* name;
        std::optional<Value> before;
        Value after;
        bool requestStays;
    } cases[] = {
        {"first set-up", std::nullopt, kUsersList, false},
        {"list already there", kAdminList, kAdminList, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(paths::serverConfigFile());
        if (c.before) {
            ASSERT_TRUE(archive::archiveRootObjectToFile(*c.before, paths::serverConfigFile()));
        }
        UserBridge bridge(environment());
        atScreen(alice_);
        logs_.clear();
        write(alice_, "domianorip.archive", archived(kUsersList));
        OpenCounter opens(alice_.folder);
        for (int pass = 0; pass < 3; ++pass) bridge.monitorUserLogin();
        EXPECT_EQ(archive::unarchiveObjectWithFile(paths::serverConfigFile()).value, c.after);
        EXPECT_EQ(has(alice_, "domianorip.archive"), c.requestStays);
        if (c.requestStays) {
            EXPECT_EQ(logCount("refused domianorip.archive: the machine has a server list"), 1);
            EXPECT_EQ(opens.take()["domianorip.archive"], 0) << "not even read";
        }
        fs::remove(alice_.folder + "/domianorip.archive");
    }
}

// Two refused 4 MiB archives and an oversized one are each opened once per version the user
// writes, however many passes run: what root spends on them does not grow with time.
TEST_F(BridgeTrust, RefusedRequestsAreReadOncePerVersion) {
    UserBridge bridge(environment());
    atScreen(alice_);
    write(alice_, "domianorip.archive", bigArchive('d'));
    write(alice_, "QZNPolicy.archive", bigArchive('q'));
    write(alice_, "GeneralConfig.archive", std::string(UserBridge::kMaxRequestBytes + 1, 'g'));
    OpenCounter opens(alice_.folder);
    for (int pass = 0; pass < 6; ++pass) bridge.monitorUserLogin();
    const std::map<std::string, int> once{
        {"GeneralConfig.archive", 1}, {"QZNPolicy.archive", 1}, {"domianorip.archive", 1}};
    std::map<std::string, int> seen = opens.take();
    for (const auto& [name, count] : once) EXPECT_LE(seen[name], count) << name;
    EXPECT_EQ(seen["QZNPolicy.archive"], 1);
    EXPECT_EQ(seen["domianorip.archive"], 1);
    for (const char* name : {"domianorip.archive", "QZNPolicy.archive", "GeneralConfig.archive"}) {
        EXPECT_TRUE(has(alice_, name)) << name;
    }
    EXPECT_EQ(logCount("refused domianorip.archive"), 1);

    // A new version of one file is read once more; the others still cost nothing.
    write(alice_, "QZNPolicy.archive", bigArchive('r'));
    opens.take();
    for (int pass = 0; pass < 4; ++pass) bridge.monitorUserLogin();
    seen = opens.take();
    EXPECT_EQ(seen["QZNPolicy.archive"], 1);
    EXPECT_EQ(seen["domianorip.archive"], 0);
    EXPECT_EQ(seen["GeneralConfig.archive"], 0);

    // A request of the right shape that follows is served at once.
    write(alice_, "QZNPolicy.archive",
          archived(Value(Dictionary{{"data", Dictionary{{"content", Array{Value("cloud")}}}}})));
    bridge.monitorUserLogin();
    EXPECT_FALSE(has(alice_, "QZNPolicy.archive"));
    EXPECT_EQ(archive::unarchiveObjectWithFile(machine_ + "/qzncloudlist.archive").value,
              Value(Array{Value("cloud")}));
}

// What root's log quotes of a user's file stays a few KiB however large the file makes it: a
// class name of a MiB, and a request of one MiB text named eight times (the status quotes it).
TEST_F(BridgeTrust, TheLogQuotesABoundedPartOfAUsersFile) {
    const std::string tool = root_.write("profiles", "#!/bin/sh\nexit 0\n", 0755);
    const std::string huge(1u << 20, '\x01');
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* line;
    } cases[] = {
        {"a class name of a MiB",
         {{"GeneralConfig.archive",
           archived(Value(std::make_shared<const archive::Object>(archive::Object{huge, Dictionary{}})))}},
         "refused GeneralConfig.archive: read as nothing: class"},
        {"a MiB text named eight times",
         {{"VOXMDNetwork.mobileconfig", profile()},
          {"tovikCache.archive", archived(Value(Array(8, Value(huge))))}},
         "Certificate Info save success! info:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserBridge bridge(environment(tool));
        atScreen(alice_);
        logs_.clear();
        for (const auto& [name, bytes] : c.files) write(alice_, name, bytes);
        bridge.monitorUserLogin();
        EXPECT_EQ(logCount(c.line), 1);
        size_t logged = 0;
        for (const std::string& line : logs_) logged += line.size();
        EXPECT_LT(logged, 64u * 1024);
        for (const auto& [name, bytes] : c.files) fs::remove(alice_.folder + "/" + name);
    }
}

// A profile install that failed is tried again only when the user changes the request or the
// profile, never on every pass.
TEST_F(BridgeTrust, FailedProfileInstallWaitsForTheUsersFilesToChange) {
    const std::string tool = root_.write(
        "failing-profiles",
        "#!/bin/sh\necho \"$1\" >> " + root_.file("calls") + "\necho 'profiles: refused' >&2\nexit 1\n",
        0755);
    UserBridge bridge(environment(tool));
    atScreen(alice_);
    write(alice_, "VOXMDNetwork.mobileconfig", profile());
    write(alice_, "tovikCache.archive", archived(Value("3")));
    auto runs = [&] { return testsupport::readText(root_.file("calls")); };
    struct Step {
        const char* change;
        std::function<void()> act;
        std::string runsAfter;
    } steps[] = {
        {"first sight", [] {}, "-R\n-R\n-I\n"},
        {"nothing changed", [] {}, "-R\n-R\n-I\n"},
        {"profile rewritten", [&] { write(alice_, "VOXMDNetwork.mobileconfig", profile()); },
         "-R\n-R\n-I\n-R\n-R\n-I\n"},
        {"request rewritten", [&] { write(alice_, "tovikCache.archive", archived(Value("2"))); },
         "-R\n-R\n-I\n-R\n-R\n-I\n-R\n-R\n-I\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.change);
        s.act();
        for (int pass = 0; pass < 3; ++pass) bridge.monitorUserLogin();
        EXPECT_EQ(runs(), s.runsAfter);
        EXPECT_TRUE(has(alice_, "tovikCache.archive"));
    }
}

// The profiles tool's user option: a user's profile is a connection only that user may use,
// beside (not over) a machine-wide profile of the same identifier.
TEST_F(BridgeTrust, UsersProfileIsThatUsersConnection) {
    const std::string path = root_.write("profile.mobileconfig", profile());
    auto tool = [&](const std::string& args) {
        return std::system((std::string(PROFILES_TOOL) + " " + args + " 2>/dev/null").c_str());
    };
    ASSERT_EQ(tool("-I -F " + path), 0);
    ASSERT_EQ(tool("-I -F " + path + " -U nobody"), 0);
    std::map<std::string, std::string> files = keyfiles();
    const std::string machineWide = "ravaviza-" + std::string(kProfileId) + "-0.nmconnection";
    const std::string users = "ravaviza-" + std::string(kProfileId) + "@nobody-0.nmconnection";
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[machineWide].find("permissions="), std::string::npos) << files[machineWide];
    EXPECT_NE(files[users].find("[connection]\nid=WiFi (Corp-Secure)\ntype=wifi\npermissions=user:nobody;\n"),
              std::string::npos)
        << files[users];

    // Names that are no user of the machine, or root, or that would break the line, are refused.
    for (const char* user : {"root", "no-such-user-x", "a;b", "-U", "nobody\nx"}) {
        EXPECT_NE(tool("-I -F " + path + " -U '" + std::string(user) + "'"), 0) << user;
    }
    EXPECT_EQ(keyfiles().size(), 2u);

    // Each removal takes its own install only.
    ASSERT_EQ(tool("-R -p " + std::string(kProfileId) + " -U nobody"), 0);
    EXPECT_EQ(keyfiles().size(), 1u);
    EXPECT_TRUE(keyfiles().count(machineWide));
    EXPECT_NE(tool("-R -p " + std::string(kProfileId) + " -U nobody"), 0) << "none left for that user";
    ASSERT_EQ(tool("-R -p " + std::string(kProfileId)), 0);
    EXPECT_TRUE(keyfiles().empty());
}

// bob left requests behind and alice sits at the screen: only alice's are served, from and into
// her folder, and bob's wait until he is back at the screen.
TEST_F(BridgeTrust, ServesOnlyTheUserAtTheScreen) {
    for (const Account* a : {&alice_, &bob_}) {
        write(*a, "VOXMDNetwork.mobileconfig", profile());
        write(*a, "tovikCache.archive", archived(Value(a == &alice_ ? "3" : "2")));
        write(*a, "userpolicy.archive", archived(Value("userPolicyRequest")));
    }
    write(bob_, "domianorip.archive", archived(Array{Value(Array{Value("bob.example"), Value("443")})}));
    write(alice_, "domianorip.archive", archived(kUsersList));

    UserBridge bridge(environment());
    atScreen(alice_);
    for (int pass = 0; pass < 3; ++pass) bridge.monitorUserLogin();

    EXPECT_EQ(archive::unarchiveObjectWithFile(paths::serverConfigFile()).value, kUsersList);
    EXPECT_EQ(policyRequests_, 1);
    for (const char* name : {"tovikCache.archive", "userpolicy.archive", "domianorip.archive"}) {
        EXPECT_FALSE(has(alice_, name)) << name;
        EXPECT_TRUE(has(bob_, name)) << name;
    }
    EXPECT_FALSE(has(bob_, "tovikStatus.archive"));
    struct stat st {};
    ASSERT_EQ(::lstat((alice_.folder + "/tovikStatus.archive").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, alice_.uid);
    auto status = archive::unarchiveObjectWithFile(alice_.folder + "/tovikStatus.archive");
    ASSERT_TRUE(status) << status.error;
    EXPECT_EQ(status.value->find("authMethod") ? *status.value->find("authMethod") : Value(), Value("3"));
    std::map<std::string, std::string> files = keyfiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files.begin()->second.find("permissions=user:nobody;\n"), std::string::npos);

    // bob back at the screen: his requests are served, and his server list is refused now that
    // the machine has one.
    atScreen(bob_);
    for (int pass = 0; pass < 3; ++pass) bridge.monitorUserLogin();
    EXPECT_EQ(policyRequests_, 2);
    EXPECT_FALSE(has(bob_, "tovikCache.archive"));
    EXPECT_TRUE(has(bob_, "tovikStatus.archive"));
    EXPECT_TRUE(has(bob_, "domianorip.archive"));
    EXPECT_EQ(archive::unarchiveObjectWithFile(paths::serverConfigFile()).value, kUsersList);
    files = keyfiles();
    ASSERT_EQ(files.size(), 2u) << "each user's profile is that user's";
    EXPECT_NE(files["ravaviza-" + std::string(kProfileId) + "@daemon-0.nmconnection"].find(
                  "permissions=user:daemon;\n"),
              std::string::npos);
}

}  // namespace

}  // namespace ravaviza
