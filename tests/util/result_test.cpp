/*
 * Checks the `Result` helpers: the `TRY` and `TRY_ASSIGN` macros pass an error up unchanged,
 * `and_then` and `transform` chain on success and skip on error, a move-only value can be held and
 * moved out, and reading `value()` from an error aborts.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quelmar {
namespace {

Result<int, std::string> parse_positive(int v) {
    // Zero counts as an error too, so `check(0)` and `parse_positive(0)` below both take the error
    // side.
    if (v <= 0) return make_unexpected(std::string("not positive"));
    return v;
}

Result<int, std::string> doubled(int v) {
    TRY_ASSIGN(int x, parse_positive(v));
    return x * 2;
}

Result<void, std::string> check(int v) {
    TRY(parse_positive(v));
    return {};
}

TEST(Result, TryPropagatesErrorsAndValues) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(-1).error(), "not positive");
    EXPECT_TRUE(check(1).has_value());
    EXPECT_EQ(check(0).error(), "not positive");
}

TEST(Result, ChainsAndHoldsMoveOnlyValues) {
    // Traced: 3 passes, `doubled` gives 6, the lambda gives 7.
    auto r = parse_positive(3).and_then(doubled).transform([](int v) { return v + 1; });
    EXPECT_EQ(r.value(), 7);
    auto e = parse_positive(0).transform([](int v) { return v + 1; });
    EXPECT_FALSE(e.has_value());
    Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(5);
    // `std::move(p)` picks the rvalue `value()`, which lets the `unique_ptr` be read through the
    // temporary.
    EXPECT_EQ(*std::move(p).value(), 5);
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
    EXPECT_DEATH((void)parse_positive(0).value(), "Result::value\\(\\) called on an error");
}

}  // namespace
}  // namespace quelmar
