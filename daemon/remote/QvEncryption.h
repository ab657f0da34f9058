// Two small text encoders of the remote channel: DES (ECB, PKCS#7 padding) with Base64 output,
// and Base64 of a text's UTF-8 bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravaviza::hollin {

class QvEncryption {
  public:
    // The cipher's output is limited to this many bytes; a text over kMaxTextBytes does not fit.
    static constexpr size_t kOutputLimit = 1024;
    static constexpr size_t kMaxTextBytes = kOutputLimit - 8;

    // The text's bytes encrypted with DES in ECB mode under the first 8 bytes of key (shorter
    // keys are filled with zero bytes), Base64 on one line. On a cipher failure "DES加密失败" goes
    // to the system log and nothing is returned.
    static std::optional<std::string> encryptUseDES(std::string_view text, std::string_view key);
};

class Base64Util {
  public:
    static std::string encodeBase64(std::string_view text);
    // Nothing when the text does not decode to UTF-8 text.
    static std::optional<std::string> decodeBase64(std::string_view text);
};

}  // namespace ravaviza::hollin
