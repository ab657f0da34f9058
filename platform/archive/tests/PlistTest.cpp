#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "TestSupport.h"
#include "platform/archive/Plist.h"

namespace ravaviza::archive {
namespace {

using testsupport::TempFolder;

// Assembles a binary plist by hand from object encodings: 2-byte offsets, refSize-byte refs.
Data bplist(const std::vector<Data>& objects, uint64_t top, uint8_t refSize = 1) {
    Data out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) {
        out.push_back(static_cast<uint8_t>(off >> 8));
        out.push_back(static_cast<uint8_t>(off));
    }
    auto be64 = [&](uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 2, refSize});
    be64(objects.size());
    be64(top);
    be64(table);
    return out;
}

Data bytesOf(const std::string& s) {
    return Data(s.begin(), s.end());
}

Value sampleValue() {
    return Dictionary{
        {"text", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"escaped", "a&b<c>\"d'"},
        {"empty", ""},
        {"negative", -5},
        {"min", std::numeric_limits<int64_t>::min()},
        {"max", std::numeric_limits<int64_t>::max()},
        {"pi", 3.141592653589793},
        {"tiny", 5e-324},
        {"yes", true},
        {"no", false},
        {"bytes", Data{0, 1, 2, 0xff, 0}},
        {"noBytes", Data{}},
        {"when", Date{1700000000}},
        {"list", Array{1, "two", Array{}, Dictionary{}, Array{Dictionary{{"deep", 3.5}}}}},
    };
}

TEST(Plist, RoundTripsPlainValuesInBothFormats) {
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        SCOPED_TRACE(format == PlistFormat::Xml ? "xml" : "binary");
        auto bytes = serializePlist(sampleValue(), format);
        ASSERT_TRUE(bytes);
        auto back = parsePlist(*bytes);
        ASSERT_TRUE(back) << back.error().failureReason;
        EXPECT_EQ(*back, sampleValue());
    }
}

TEST(Plist, BinaryDatesKeepMicrosecondsXmlDatesWholeSeconds) {
    // Includes times before 1970 and just before 2001, where the seconds are negative.
    Value v(Array{Date{1700000000.25}, Date{-1000000.5}, Date{978307199.75}});
    auto bin = parsePlist(*serializePlist(v, PlistFormat::Binary));
    ASSERT_TRUE(bin);
    EXPECT_NEAR(bin->array()->at(0).date()->secondsSince1970, 1700000000.25, 1e-6);
    EXPECT_NEAR(bin->array()->at(1).date()->secondsSince1970, -1000000.5, 1e-6);
    EXPECT_NEAR(bin->array()->at(2).date()->secondsSince1970, 978307199.75, 1e-6);
    auto xml = parsePlist(*serializePlist(v, PlistFormat::Xml));
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->array()->at(0).date()->secondsSince1970, 1700000000.0);
}

TEST(Plist, RefusesValuesWithoutPlistForm) {
    struct Case {
        const char* name;
        Value value;
    };
    const Case cases[] = {
        {"null", Value(Null{})},
        {"object", Value(Object{"ZemRecord", {}})},
        {"null inside array", Value(Array{1, Null{}})},
        {"string with NUL", Value(std::string("a\0b", 3))},
        {"stray continuation byte", Value("a\x80")},
        {"overlong encoding", Value("\xC0\xAF")},
        {"surrogate", Value("\xED\xA0\x80")},
        {"truncated sequence", Value("\xE2\x82")},
        {"key not UTF-8", Value(Dictionary{{"\xFF", 1}})},
        {"date beyond 32-bit seconds", Value(Date{1e12})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(serializePlist(c.value, PlistFormat::Binary));
        EXPECT_FALSE(serializePlist(c.value, PlistFormat::Xml));
    }
}

TEST(Plist, ReadsUidAsCfUidDictionary) {
    auto v = parsePlist(bplist({{0xA1, 1}, {0x80, 5}}, 0));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value(Array{Dictionary{{"CF$UID", 5}}}));
}

TEST(Plist, RejectsBadInputWithAReason) {
    // Thirty levels of [x, x] sharing one child: 150 bytes that expand to a billion values.
    std::vector<Data> bomb{{0x51, 'x'}};
    for (uint8_t i = 1; i <= 30; ++i)
        bomb.push_back({0xA2, static_cast<uint8_t>(i - 1), static_cast<uint8_t>(i - 1)});
    // A 60,000-byte data value in an array of 2,200 references to it: 62 KB that libplist would
    // copy into 132 MB.
    Data chunk{0x4F, 0x11, 0xEA, 0x60};
    chunk.resize(chunk.size() + 60000, 'x');
    Data manyRefs{0xAF, 0x11, 0x08, 0x98};
    manyRefs.resize(manyRefs.size() + 2200, 0);
    // 600 arrays each holding the next.
    std::vector<Data> deep;
    for (uint16_t i = 0; i < 600; ++i)
        deep.push_back({0xA1, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1)});
    deep.push_back({0x08});
    std::string deepXml = "<plist version=\"1.0\">";
    for (int i = 0; i < 600; ++i) deepXml += "<array>";
    for (int i = 0; i < 600; ++i) deepXml += "</array>";
    deepXml += "</plist>";
    // 1,040 references to an array of 2,000 references to one integer: 3 KB that expand to two
    // million values, under the count any file may hold but far beyond what its size can name.
    Data inner{0xAF, 0x11, 0x07, 0xD0};
    inner.resize(inner.size() + 2000, 0);
    Data outer{0xAF, 0x11, 0x04, 0x10};
    outer.resize(outer.size() + 1040, 1);
    auto valid = *serializePlist(Value(Array{"abc", 1, 2}), PlistFormat::Binary);
    Data truncated(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2));
    Data badTable = valid;
    badTable[badTable.size() - 1] = 0xF0;  // offset table beyond the end

    struct Case {
        const char* name;
        Data bytes;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "empty input"},
        {"not a plist", bytesOf("hello, world"), "not a property list"},
        {"truncated binary", truncated, "binary property list"},
        {"offset table out of range", badTable, "malformed binary property list"},
        {"reference out of range", bplist({{0xA1, 7}}, 0), "malformed binary property list"},
        {"array containing itself", bplist({{0xA1, 0}}, 0), "cyclic property list"},
        {"string longer than the file", bplist({{0x5F, 0x10, 0xFF}}, 0), "malformed binary property list"},
        {"unknown object type", bplist({{0x70}}, 0), "unsupported"},
        // libplist 2.2 aborts when asked for a string with a NUL inside.
        {"NUL inside a binary string", bplist({{0x53, 'a', 0, 'b'}}, 0), "NUL character"},
        {"NUL inside a UTF-16 key", bplist({{0xD1, 1, 2}, {0x61, 0, 0}, {0x09}}, 0), "NUL character"},
        {"NUL inside an XML string", bytesOf(std::string("<plist><string>a\0b</string></plist>", 35)),
         "malformed XML"},
        // Text that could never be written again.
        {"byte 0xE9 in an ASCII string", bplist({{0x53, 'c', 'a', 0xE9}}, 0), "not UTF-8"},
        {"byte 0xFF in an ASCII key", bplist({{0xD1, 1, 2}, {0x51, 0xFF}, {0x09}}, 0), "not UTF-8"},
        {"invalid UTF-8 in an XML string", bytesOf("<plist><string>caf\xE9</string></plist>"), "not UTF-8"},
        {"shared-reference expansion", bplist(bomb, 30), "too many values"},
        {"shared references beyond the file's size", bplist({{0x10, 7}, inner, outer}, 2), "too many values"},
        {"shared data expansion", bplist({chunk, manyRefs}, 1), "too large once expanded"},
        {"binary nested too deeply", bplist(deep, 0, 2), "nested too deeply"},
        {"XML nested too deeply", bytesOf(deepXml), "nested too deeply"},
        {"XML tags crossed", bytesOf("<plist><array><dict></array></dict></plist>"), "malformed XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parsePlist(c.bytes);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().failureReason.find(c.error), std::string::npos)
            << parsed.error().failureReason;
    }
}

// A caller that reads a small kind of file (a profile) holds it to fewer values still.
TEST(Plist, ACallersValueLimitCountsSharedReferencesAtEachUse) {
    const Value list(Array{"a", "a", "a", Dictionary{{"a", "a"}}});
    for (PlistFormat format : {PlistFormat::Binary, PlistFormat::Xml}) {
        const Data bytes = *serializePlist(list, format);
        auto within = parsePlist(bytes, 16);
        ASSERT_TRUE(within) << within.error().failureReason;
        EXPECT_EQ(*within, list);
        auto beyond = parsePlist(bytes, 5);
        ASSERT_FALSE(beyond);
        EXPECT_NE(beyond.error().failureReason.find("too many values"), std::string::npos);
    }
}

TEST(Plist, FilesAreWrittenAtomicallyAndReadWithinTheCap) {
    TempFolder dir;
    std::string path = dir.file("settings.plist");
    ASSERT_TRUE(writePlistFile(sampleValue(), path));
    ASSERT_TRUE(writePlistFile(Value(Dictionary{{"v", 2}}), path, PlistFormat::Binary));
    auto back = readPlistFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(Dictionary{{"v", 2}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    auto capped = readPlistFile(path, 10);
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().failureReason.find("larger than the limit"), std::string::npos)
        << capped.error().failureReason;
    std::string link = dir.file("link.plist");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(readPlistFile(link));
    EXPECT_FALSE(writePlistFile(Value(Null{}), path));
    EXPECT_EQ(*readPlistFile(path), Value(Dictionary{{"v", 2}}));
}

}  // namespace
}  // namespace ravaviza::archive
