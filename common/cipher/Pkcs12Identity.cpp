#include "Pkcs12Identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

namespace ravaviza::cipher {

namespace {

struct Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

template <class Write>
std::string pem(Write write) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return {};
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &bytes);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
}

core::ErrorValue failure(const char* what) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    return core::ErrorValue{kPkcs12Domain, static_cast<long>(ERR_GET_REASON(code)), what};
}

}  // namespace

core::Result<Pkcs12Identity> importPkcs12(std::span<const uint8_t> data, const std::string& passphrase) {
    if (data.empty() || data.size() > kMaxPkcs12Bytes)
        return core::ErrorValue{kPkcs12Domain, 0, "no PKCS#12 data"};
    const unsigned char* cursor = data.data();
    Owned<PKCS12> bundle(d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size())));
    if (!bundle) return failure("not PKCS#12 data");
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawChain = nullptr;
    const int parsed = PKCS12_parse(bundle.get(), passphrase.c_str(), &rawKey, &rawCert, &rawChain);
    Owned<EVP_PKEY> key(rawKey);
    Owned<X509> cert(rawCert);
    Owned<STACK_OF(X509)> chain(rawChain);
    if (parsed != 1) return failure("the passphrase does not open it");
    if (!key || !cert) return failure("it holds no key with its certificate");

    Pkcs12Identity identity;
    identity.keyPem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    identity.certificatePem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
        X509* extra = sk_X509_value(chain.get(), i);
        identity.trustPem.push_back(pem([&](BIO* b) { return PEM_write_bio_X509(b, extra); }));
    }
    ERR_clear_error();
    if (identity.keyPem.empty() || identity.certificatePem.empty())
        return failure("it cannot be written out");
    return identity;
}

}  // namespace ravaviza::cipher
