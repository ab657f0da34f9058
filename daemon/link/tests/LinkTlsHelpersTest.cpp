// The link's TLS helpers that nothing calls yet: the client identity of PKCS#12 data, and the
// stream settings built from the UI bundle's client.p12.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fstream>

#include "LinkFixture.h"
#include "common/cipher/Pkcs12Identity.h"
#include "contract/SupportFiles.h"

namespace ravaviza {

using hollin::ZemSocketManager;

namespace {

using namespace linktest;

std::shared_ptr<X509> selfSigned(EVP_PKEY* key, const char* commonName) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

// The subject's common name of a certificate in PEM text ("" when it does not read).
std::string commonNameOf(const std::string& pem) {
    std::shared_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::shared_ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return {};
    char text[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, text, sizeof text);
    return text;
}

// A PKCS#12 file holding a key, its certificate "client" and one more certificate "issuer".
std::vector<uint8_t> clientP12(const std::string& passphrase) {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::shared_ptr<EVP_PKEY> issuerKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    auto cert = selfSigned(key.get(), "client");
    auto issuer = selfSigned(issuerKey.get(), "issuer");
    STACK_OF(X509)* others = sk_X509_new_null();
    sk_X509_push(others, issuer.get());
    PKCS12* p12 = PKCS12_create(passphrase.c_str(), "client", key.get(), cert.get(), others, 0, 0, 0, 0, 0);
    sk_X509_free(others);
    std::vector<uint8_t> der;
    if (p12) {
        unsigned char* out = nullptr;
        const int size = i2d_PKCS12(p12, &out);
        if (size > 0) der.assign(out, out + size);
        OPENSSL_free(out);
        PKCS12_free(p12);
    }
    return der;
}

class serverlink_link_Tls : public LinkFixture {};

TEST_F(serverlink_link_Tls, IdentityOpensOnlyWithTheBundlePassphrase) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool opens;
    } cases[] = {
        {"the bundle's passphrase", clientP12(contract::kClientIdentityPassphrase), true},
        {"another passphrase", clientP12("123456"), false},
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
        EXPECT_EQ(commonNameOf(identity->certificatePem), "client");
        // The trust: the other certificates the data carries.
        ASSERT_EQ(identity->trustPem.size(), 1u);
        EXPECT_EQ(commonNameOf(identity->trustPem[0]), "issuer");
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
            const auto der = clientP12(*c.passphrase);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        }
        const ZemSocketManager::SSLSettings settings = ZemSocketManager::SSLSetings();
        EXPECT_TRUE(settings.negotiatedLevel);
        EXPECT_EQ(settings.peerName, ZemSocketManager::kSSLPeerName);
        ASSERT_EQ(settings.identity.has_value(), c.identity);
        if (settings.identity) {
            EXPECT_EQ(commonNameOf(settings.identity->certificatePem), "client");
        }
    }
    std::filesystem::remove(file);
}

}  // namespace

}  // namespace ravaviza
