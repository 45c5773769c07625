// Deadlines on an injected clock: what counts as "no limit" and when a limit expires.
#include "lin_kernighan/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A clock whose reading the test sets directly through now, starting at 10 seconds.
class FakeClock final : public lk::Clock {
 public:
    double seconds() const override { return now; }
    double now = 10.0;
};

// Zero, negative, NaN and infinite limits all give an infinite deadline. It stays unexpired even
// when the clock jumps to 1e300, and a default Deadline is unexpired too.
TEST(Deadline, NonPositiveNaNAndInfiniteLimitsNeverExpire) {
    FakeClock clock;
    for (double limit : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(limit);
        lk::Deadline d = lk::Deadline::after(clock, limit);
        EXPECT_TRUE(d.infinite());
        clock.now = 1e300;
        EXPECT_FALSE(d.expired());
        clock.now = 10.0;
    }
    EXPECT_FALSE(lk::Deadline().expired());
}

TEST(Deadline, HalfASecondCountsFromTheCall) {
    FakeClock clock;
    lk::Deadline d = lk::Deadline::after(clock, 0.5);
    EXPECT_FALSE(d.expired());
    clock.now = 10.499;
    EXPECT_FALSE(d.expired());
    EXPECT_NEAR(d.remaining(), 0.001, 1e-9);
    clock.now = 10.5;
    EXPECT_TRUE(d.expired());
    EXPECT_EQ(d.remaining(), 0.0);
}

TEST(ProcessClock, IsMonotonic) {
    const lk::Clock& clock = lk::process_clock();
    double a = clock.seconds();
    double b = clock.seconds();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
}

}  // namespace
