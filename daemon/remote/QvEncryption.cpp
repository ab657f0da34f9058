#include "QvEncryption.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "framework/cipher/EvpCipher.h"
#include "framework/encoding/Base64.h"

namespace ravaviza::hollin {

namespace {

// DES lives in OpenSSL's legacy provider. It is loaded into a library context of its own, so
// the process's default context keeps only the default provider.
const EVP_CIPHER* desEcb() {
    static EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();  // lives for the whole process
        if (!context || !OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default"))
            return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    }();
    return cipher;
}

}  // namespace

std::optional<std::string> QvEncryption::encryptUseDES(std::string_view text, std::string_view key) {
    std::array<uint8_t, 8> keyBytes{};
    std::copy_n(key.begin(), std::min(key.size(), keyBytes.size()), keyBytes.begin());
    std::optional<std::vector<uint8_t>> sealed;
    const EVP_CIPHER* cipher = desEcb();
    if (cipher && text.size() <= kMaxTextBytes) {
        sealed = evp::crypt(cipher, keyBytes.data(), nullptr, true, true,
                            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    if (!sealed) {
        ::syslog(LOG_ERR, "%s", "DES加密失败");
        return std::nullopt;
    }
    return Base64::base64EncodedString(std::span<const uint8_t>(*sealed));
}

std::string Base64Util::encodeBase64(std::string_view text) {
    return Base64::base64EncodedString(text);
}

std::optional<std::string> Base64Util::decodeBase64(std::string_view text) {
    return Base64::base64DecodedString(text);
}

}  // namespace ravaviza::hollin
