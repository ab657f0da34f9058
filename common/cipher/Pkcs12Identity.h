// Opening a client identity kept as PKCS#12 data: the private key, its certificate and the
// certificates that come with it (the trust the identity presents), each as PEM text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Result.h"

namespace ravaviza::cipher {

struct Pkcs12Identity {
    std::string keyPem;
    std::string certificatePem;
    std::vector<std::string> trustPem;
};

inline constexpr const char* kPkcs12Domain = "pkcs12";
inline constexpr size_t kMaxPkcs12Bytes = 1u << 20;

// The identity, or an error of kPkcs12Domain whose code is OpenSSL's reason code: for data that
// is not PKCS#12, a wrong passphrase, or a bundle without both a key and its certificate.
core::Result<Pkcs12Identity> importPkcs12(std::span<const uint8_t> data, const std::string& passphrase);

}  // namespace ravaviza::cipher
