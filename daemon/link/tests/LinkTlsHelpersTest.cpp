// The link's TLS helpers that nothing calls yet: the client identity of PKCS#12 data, and the
// stream settings built from the UI bundle's client.p12.
#include <fstream>

#include "LinkFixture.h"
#include "common/cipher/Pkcs12Identity.h"
#include "contract/SupportFiles.h"
#include "tests/support/Pkcs12Data.h"

namespace ravaviza {

using hollin::ZemSocketManager;

namespace {

using namespace linktest;

using testsupport::commonNameOfPem;
using testsupport::pkcs12Data;

class serverlink_link_Tls : public LinkFixture {};

TEST_F(serverlink_link_Tls, IdentityOpensOnlyWithTheBundlePassphrase) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool opens;
    } cases[] = {
        {"the bundle's passphrase", pkcs12Data(contract::kClientIdentityPassphrase), true},
        {"another passphrase", pkcs12Data("123456"), false},
        {"not PKCS#12", {'n', 'o', 't', ' ', 'p', '1', '2'}, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = logMark();
        const auto identity = ZemSocketManager::extractIdentity(c.data);
        ASSERT_EQ(identity.has_value(), c.opens);
        EXPECT_EQ(logSince(mark).find("Failedwith error code ") != std::string::npos, !c.opens);
        if (!identity) continue;
        EXPECT_FALSE(identity->keyPem.empty());
        EXPECT_EQ(commonNameOfPem(identity->certificatePem), "client");
        // The trust: the other certificates the data carries.
        ASSERT_EQ(identity->trustPem.size(), 1u);
        EXPECT_EQ(commonNameOfPem(identity->trustPem[0]), "issuer");
    }
}

TEST_F(serverlink_link_Tls, StreamSettingsCarryTheBundleIdentityOnlyWhenItOpensWithThePlaceholder) {
    const std::string file = paths::uiAppResources() + "/client.p12";
    std::filesystem::create_directories(paths::uiAppResources());
    struct Case {
        const char* name;
        std::optional<std::string> passphrase;  // none: no client.p12 in the bundle
        bool identity;
    } cases[] = {
        {"no client.p12", std::nullopt, false},
        {"client.p12 with the placeholder passphrase", ZemSocketManager::kSSLPassphrase, true},
        {"client.p12 with the bundle passphrase", contract::kClientIdentityPassphrase, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.passphrase) {
            const auto der = pkcs12Data(*c.passphrase);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        }
        const ZemSocketManager::SSLSettings settings = ZemSocketManager::SSLSetings();
        EXPECT_TRUE(settings.negotiatedLevel);
        EXPECT_EQ(settings.peerName, ZemSocketManager::kSSLPeerName);
        ASSERT_EQ(settings.identity.has_value(), c.identity);
        if (settings.identity) {
            EXPECT_EQ(commonNameOfPem(settings.identity->certificatePem), "client");
        }
    }
    std::filesystem::remove(file);
}

}  // namespace

}  // namespace ravaviza
