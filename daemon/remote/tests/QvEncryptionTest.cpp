// The remote channel's DES text encryption against the standard's worked example, its output
// limit, and the Base64 text pair.
#include <gtest/gtest.h>

#include <string>

#include "daemon/remote/QvEncryption.h"
#include "framework/encoding/Base64.h"

namespace ravaviza {

using hollin::Base64Util;
using hollin::QvEncryption;

namespace {

std::string bytes(std::initializer_list<uint8_t> list) {
    return std::string(list.begin(), list.end());
}

}  // namespace

TEST(QvEncryptionDes, MatchesTheWorkedExampleAndPadsAWholeBlock) {
    // Key 133457799BBCDFF1, plain 0123456789ABCDEF, cipher 85E813540F0AB405.
    const std::string key = bytes({0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}) + "ignored";
    const std::string plain = bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    auto sealed = QvEncryption::encryptUseDES(plain, key);
    ASSERT_TRUE(sealed.has_value());
    auto raw = Base64::base64DecodedData(*sealed);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 16u) << "a whole block of padding follows an 8-byte text";
    EXPECT_EQ(std::vector<uint8_t>(raw->begin(), raw->begin() + 8),
              (std::vector<uint8_t>{0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}));
    // ECB: the same block under the same key gives the same cipher block.
    auto twice = Base64::base64DecodedData(*QvEncryption::encryptUseDES(plain + plain, key));
    ASSERT_TRUE(twice.has_value());
    EXPECT_TRUE(std::equal(raw->begin(), raw->begin() + 8, twice->begin() + 8));
}

TEST(QvEncryptionDes, TextsOver1016BytesExceedTheOutputLimit) {
    struct Case {
        size_t length;
        size_t cipherBytes;  // 0: no text
    } cases[] = {{0, 8}, {7, 8}, {1015, 1016}, {1016, 1024}, {1017, 0}, {4096, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        auto sealed = QvEncryption::encryptUseDES(std::string(c.length, 'x'), "12345678");
        if (c.cipherBytes == 0) {
            EXPECT_FALSE(sealed.has_value());
            continue;
        }
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(sealed->find('\n'), std::string::npos);
        EXPECT_EQ(Base64::base64DecodedData(*sealed).value_or(std::vector<uint8_t>{}).size(), c.cipherBytes);
    }
}

TEST(Base64UtilText, EncodesAndDecodesUtf8Text) {
    EXPECT_EQ(Base64Util::encodeBase64("hello"), "aGVsbG8=");
    EXPECT_EQ(Base64Util::encodeBase64("中文"), "5Lit5paH");
    EXPECT_EQ(Base64Util::decodeBase64("5Lit5paH"), "中文");
    EXPECT_FALSE(Base64Util::decodeBase64("/w==").has_value()) << "0xFF is not UTF-8 text";
}

}  // namespace ravaviza
