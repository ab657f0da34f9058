#include <gtest/gtest.h>

#include <string>

#include "platform/core/LineText.h"

namespace ravaviza {

TEST(LineText, AcceptsOneLineOfText) {
    for (const std::string text :
         {"", "Corp-Secure", "WiFi (Gäste) ; # = [x] \\ \"q\"", "  padded  ", "日本語", "\xf0\x9f\x93\xb6",
          "\xc2\xa0" /* no-break space */, "\xef\xbf\xbd" /* replacement character */}) {
        EXPECT_TRUE(linetext::lineSafe(text)) << text;
    }
}

TEST(LineText, RefusesControlsAndBrokenUtf8) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"newline", "a\nb"},
        {"carriage return", "a\r"},
        {"tab", "a\tb"},
        {"NUL inside", std::string("a\0b", 3)},
        {"escape", "\x1b[31m"},
        {"DEL", "a\x7f"},
        {"NEL (C1)", "a\xc2\x85"},
        {"CSI (C1)", "\xc2\x9b"},
        {"line separator", "a\xe2\x80\xa8"},
        {"paragraph separator", "\xe2\x80\xa9"},
        {"lone continuation byte", "a\x80"},
        {"truncated sequence", "caf\xc3"},
        {"truncated four-byte sequence", "\xf0\x9f\x93"},
        {"overlong newline", "\xc0\x8a"},
        {"overlong slash", "\xe0\x80\xaf"},
        {"surrogate", "\xed\xa0\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
        {"invalid lead byte", "\xff"},
        {"Latin-1 text", "Caf\xe9"},
    };
    for (const Case& c : cases) EXPECT_FALSE(linetext::lineSafe(c.text)) << c.name;
}

// What a log shows of a user's or a server's text: one line, each refused character escaped, the
// rest as it was.
TEST(LineText, ShownTextIsOneLineWithEveryControlEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"WiFi (Gäste) 日本語 \\n", "WiFi (Gäste) 日本語 \\n"},
        {"0\n2026-01-01 00:00:00: forged", "0\\n2026-01-01 00:00:00: forged"},
        {"a\r\tb", "a\\r\\tb"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"NEL\xc2\x85", "NEL\\x85"},
        {"sep\xe2\x80\xa8", "sep\\u2028"},
        {"Caf\xe9", "Caf\\xe9"},
        {"\xc0\x8a", "\\xc0\\x8a"},
    };
    for (const Case& c : cases) {
        const std::string shown = linetext::shown(c.text);
        EXPECT_EQ(shown, c.shown);
        EXPECT_TRUE(linetext::lineSafe(shown)) << shown;
    }
}

// A long text keeps its beginning, cut where a character starts, and says how much it lost.
TEST(LineText, ClippedTextKeepsWholeCharactersAndCountsWhatWasCut) {
    const std::string han = "\xe6\x97\xa5";  // one character of three bytes
    struct Case {
        std::string text;
        size_t max;
        std::string clipped;
    } cases[] = {
        {"short", 5, "short"},
        {"", 0, ""},
        {"abcdef", 4, "abcd ... [2 bytes cut]"},
        {"a" + han + han, 3, "a ... [6 bytes cut]"},
        {"a" + han + han, 4, "a" + han + " ... [3 bytes cut]"},
        {"\xf0\x9f\x98\x80x", 2, " ... [5 bytes cut]"},
        {std::string(1 << 20, 'x'), 10, "xxxxxxxxxx ... [1048566 bytes cut]"},
    };
    for (const Case& c : cases) EXPECT_EQ(linetext::clipped(c.text, c.max), c.clipped) << c.text.size();
}

}  // namespace ravaviza
