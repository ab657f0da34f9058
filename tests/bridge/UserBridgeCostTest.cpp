// What the bridge's one-second pass costs while a user is signed in: the account is looked up once
// a pass. Each lookup may be a directory service's round trip (sssd, winbind, LDAP), so a pass that
// looks the same account up several times wakes that service several times a second.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "daemon/bridge/UserBridge.h"
#include "platform/paths/Paths.h"
#include "platform/sysinfo/ConsoleUser.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestFiles.h"

namespace ravaviza {
namespace {

// Read system calls made so far by the calling thread. The file's own reads add the same amount
// to every difference taken with it.
uint64_t readsOfThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return 0;
}

template <typename F>
uint64_t readsDuring(F&& f) {
    const uint64_t before = readsOfThisThread();
    f();
    return readsOfThisThread() - before;
}

TEST(UserBridgeCost, APassLooksTheSignedInAccountUpOnce) {
    testsupport::TempRoot root("rav-bridge-cost", 0755);
    const std::string home = paths::homeFolder("nobody").value_or("");
    ASSERT_TRUE(home.starts_with(root.path()));
    // The user's support folder exists, empty: the pass opens it and finds no request.
    ASSERT_TRUE(testsupport::makeOwnedFolders(home, {"/Library", "/Application Support", "/RavAvizaL"}, 65534,
                                              65534));

    hollin::UserBridge::Environment env;
    env.consoleUser = [] { return std::string("nobody"); };
    env.log = [](const std::string&) {};
    hollin::UserBridge bridge(env);
    bridge.monitorUserLogin();  // the first pass notes what it finds

    // What one lookup reads here (the account files, or nothing behind a caching service).
    const uint64_t oneLookup = readsDuring([] { ASSERT_TRUE(sysinfo::accountNamed("nobody")); });
    const uint64_t nothing = readsDuring([] {});
    if (oneLookup <= nothing) GTEST_SKIP() << "account lookups read nothing here to count them by";

    const uint64_t pass = readsDuring([&] { bridge.monitorUserLogin(); });
    EXPECT_LE(pass, oneLookup) << "a pass read " << pass - nothing << " times, one lookup "
                               << oneLookup - nothing;
    EXPECT_EQ(bridge.creatCurrentUserPath(), "nobody");
}

}  // namespace
}  // namespace ravaviza
