#include <gtest/gtest.h>

#include <string>

#include "platform/core/JsonNesting.h"

namespace ravaviza {

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
    const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string text;
        size_t maxDepth;
        bool within;
    } cases[] = {
        {"flat object", R"({"a": 1, "b": [1, 2]})", 2, true},
        {"one level too deep", R"({"a": {"b": [1]}})", 2, false},
        {"at the limit", nested(64), 64, true},
        {"past the limit", nested(65), 64, false},
        {"brackets inside a string", R"({"a": "[[[[{{{{"})", 1, true},
        {"an escaped quote keeps the string open", R"({"a": "\"[[[["})", 1, true},
        {"an escaped backslash ends before the quote", R"({"a": "\\", "b": [[1]]})", 2, false},
        {"closers beyond the openers", "]]]}}}[1]", 1, true},
        {"not JSON at all", "plain text", 0, true},
    };
    for (const Case& c : cases) EXPECT_EQ(jsontext::nestingWithin(c.text, c.maxDepth), c.within) << c.name;
}

}  // namespace ravaviza
