#include "util/rng.h"

#include <gtest/gtest.h>

namespace quelmar {
namespace {

TEST(Rng, SplitMixOfTheEmptyTourConstant) {
    // The hash of the empty order is splitmix64 of the golden-ratio word.
    EXPECT_EQ(splitmix64(0x9E3779B97F4A7C15ULL), 0x6E789E6AA1B965F4ULL);
}

TEST(Rng, XorShiftStepsAgreeAndZeroSeedIsReplaced) {
    XorShift64Star a(0);
    EXPECT_EQ(a.state(), kZeroSeedReplacement);
    uint64_t raw = kZeroSeedReplacement;
    uint64_t expected = xorshift_next(raw);
    EXPECT_EQ(a.next_u64(), expected);
    EXPECT_EQ(a.state(), raw);
    // Hand-computed first step from state 1.
    uint64_t s = 1;
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    XorShift64Star b(1);
    EXPECT_EQ(b.next_u64(), s * 0x2545F4914F6CDD1DULL);
}

}  // namespace
}  // namespace quelmar
