/*
 * Tests the overflow-checked and saturating arithmetic helpers at the edges of int64_t and
 * uint64_t. The checked forms must give no value where the exact result does not fit. The
 * saturating forms and the float conversions must clamp to the nearest limit instead.
 */
#include "util/checked.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelmar {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

TEST(Checked, DetectsOverflowInsteadOfWrapping) {
    EXPECT_EQ(checked_add(kMax - 1, 1), kMax);
    EXPECT_FALSE(checked_add(kMax, 1).has_value());
    EXPECT_FALSE(checked_sub(kMin, 1).has_value());
    // 2^32 times 2^31 is 2^63, one past kMax, so the smallest power-of-two product that no longer
    // fits fails here.
    EXPECT_FALSE(checked_mul(int64_t{1} << 32, int64_t{1} << 31).has_value());
    EXPECT_FALSE(checked_neg(kMin).has_value());
    EXPECT_FALSE(checked_mul_u64(kUMax, 2).has_value());
}

TEST(Checked, SaturatesAtTheLimits) {
    EXPECT_EQ(sat_add_u64(kUMax, 1), kUMax);
    EXPECT_EQ(sat_sub_u64(1, 2), 0u);
    EXPECT_EQ(sat_mul_u64(kUMax, 3), kUMax);
    EXPECT_EQ(sat_add_i64(kMax, 5), kMax);
    EXPECT_EQ(sat_add_i64(kMin, -5), kMin);
    EXPECT_EQ(sat_neg_i64(kMin), kMax);
    // kUMax times 1'000'000 does not fit in 64 bits, yet the expected kUMax / 2 requires the full
    // quotient, so the intermediate product may not wrap or saturate.
    EXPECT_EQ(mul_div_u64(kUMax, 1'000'000, 2'000'000), kUMax / 2);
    EXPECT_EQ(ppm(1, 4), 250'000u);
    EXPECT_EQ(ppm(1, 0), 0u);
}

TEST(Checked, FloatConversionsSaturate) {
    EXPECT_EQ(sat_f64_to_i64(std::nan("")), 0);
    EXPECT_EQ(sat_f64_to_i64(1e300), kMax);
    // This literal is exactly 2^63, the first double above kMax, so the boundary itself must
    // saturate.
    EXPECT_EQ(sat_f64_to_i64(9223372036854775808.0), kMax);
    EXPECT_EQ(sat_f64_to_i64(-1e300), kMin);
    // Truncation goes toward zero, not down: -2.9 gives -2.
    EXPECT_EQ(sat_f64_to_i64(-2.9), -2);
    EXPECT_EQ(sat_f64_to_u64(-1.0), 0u);
    EXPECT_EQ(sat_f64_to_u64(1e30), kUMax);
}

}  // namespace
}  // namespace quelmar
