#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/core/Result.h"

namespace ravaviza {

namespace {

using core::ErrorValue;
using core::Result;

Result<int> parsePort(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return ErrorValue{"port", 22, "not a number: " + text};
    }
    return std::stoi(text);
}

TEST(platform_core_Result, HoldsEitherTheValueOrTheError) {
    Result<int> good = parsePort("8080");
    ASSERT_TRUE(good.ok());
    EXPECT_TRUE(static_cast<bool>(good));
    EXPECT_EQ(good.value(), 8080);
    EXPECT_EQ(good.valueOr(1), 8080);

    Result<int> bad = parsePort("80x");
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error(), (ErrorValue{"port", 22, "not a number: 80x"}));
    EXPECT_EQ(bad.valueOr(1), 1);
}

TEST(platform_core_Result, MovesOutAValueThatCannotBeCopied) {
    Result<std::unique_ptr<int>> held = std::make_unique<int>(7);
    std::unique_ptr<int> taken = std::move(held).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 7);
}

TEST(platform_core_Result, VoidResultIsSuccessUntilGivenAnError) {
    Result<void> done;
    EXPECT_TRUE(done.ok());
    Result<void> failed = ErrorValue{"", -1, "gone"};
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().failureReason, "gone");
}

}  // namespace

}  // namespace ravaviza
