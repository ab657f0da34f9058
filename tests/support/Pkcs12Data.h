// PKCS#12 test data made in memory: a key with its certificate "client", optionally one more
// certificate "issuer" beside them, sealed with a passphrase.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravaviza::testsupport {

inline std::shared_ptr<X509> selfSignedCertificate(EVP_PKEY* key, const char* commonName) {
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

// DER bytes of the bundle; withKey false leaves the key and its certificate out (certificates
// only), withIssuer false leaves out the certificate "issuer".
inline std::vector<uint8_t> pkcs12Data(const std::string& passphrase, bool withIssuer = true,
                                       bool withKey = true) {
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::shared_ptr<EVP_PKEY> issuerKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    auto cert = selfSignedCertificate(key.get(), "client");
    auto issuer = selfSignedCertificate(issuerKey.get(), "issuer");
    STACK_OF(X509)* others = withIssuer ? sk_X509_new_null() : nullptr;
    if (others) sk_X509_push(others, issuer.get());
    PKCS12* p12 = PKCS12_create(passphrase.c_str(), "client", withKey ? key.get() : nullptr,
                                withKey ? cert.get() : nullptr, others, 0, 0, 0, 0, 0);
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

// The subject's common name of a certificate in PEM text ("" when it does not read).
inline std::string commonNameOfPem(const std::string& pem) {
    std::shared_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::shared_ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return {};
    char text[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, text, sizeof text);
    return text;
}

}  // namespace ravaviza::testsupport
