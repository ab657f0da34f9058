#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Check.h"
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
    EXPECT_EQ(parsePort("80").toOptional(), std::optional<int>(80));
    EXPECT_EQ(parsePort("8o").toOptional(), std::nullopt);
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

TEST(platform_core_Result, ErrnoErrorKeepsTheNumberAndTheSystemText) {
    Result<int> failed = core::errnoError(ENOENT);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), (ErrorValue{core::kErrnoDomain, ENOENT, std::strerror(ENOENT)}));
    EXPECT_EQ(core::errnoError(EACCES, "cannot open x").failureReason, "cannot open x");
}

// Misuse ends the process in every build (the presets compile with NDEBUG, so an assert would not).
class platform_core_ResultMisuse : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(platform_core_ResultMisuse, AbortsWithThePlaceAndTheCondition) {
    const struct {
        const char* what;
        std::function<void()> misuse;
        const char* condition;
    } cases[] = {
        {"value of an error",
         [] {
             Result<int> r = parsePort("x");
             (void)r.value();
         },
         "check failed: ok\\(\\)"},
        {"moved value of an error", [] { (void)std::move(parsePort("x")).value(); },
         "check failed: ok\\(\\)"},
        {"dereferenced error", [] { (void)*parsePort("x"); }, "check failed: ok\\(\\)"},
        {"error of a value", [] { (void)parsePort("1").error(); }, "check failed: !ok\\(\\)"},
        {"error of a success", [] { (void)Result<void>().error(); }, "check failed: !ok\\(\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(c.misuse(), std::string("Result\\.h:[0-9]+: ") + c.condition);
    }
}

TEST_F(platform_core_ResultMisuse, CheckIsOnInEveryBuildAndDcheckOnlyInCheckedOnes) {
    EXPECT_DEATH(RAVAVIZA_CHECK(1 + 1 == 3), "ResultTest\\.cpp:[0-9]+: check failed: 1 \\+ 1 == 3");
    int evaluated = 0;
    RAVAVIZA_DCHECK(++evaluated > 0);
    EXPECT_EQ(evaluated, RAVAVIZA_DCHECK_IS_ON);
#if RAVAVIZA_DCHECK_IS_ON
    EXPECT_DEATH(RAVAVIZA_DCHECK(evaluated == 0), "check failed: evaluated == 0");
#endif
}

}  // namespace

}  // namespace ravaviza
