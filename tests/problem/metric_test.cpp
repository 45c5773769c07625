/*
 * Tests Metric's integer costs from scaled Euclidean lengths in 2-D and 3-D and from explicit
 * matrices, together with its input checks. A cost is the scaled length plus 0.5, truncated; NaN
 * gives 0 and huge lengths saturate, and planar costs must equal those rounded from hypot.
 * Construction reports only the first failed check, in a fixed order: scale, then count or size,
 * then per-node or per-entry checks in index order. Copies share point storage and can be read
 * from another thread, a move leaves an empty metric, and out-of-range indices abort.
 */
#include "metric/metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace quelmar {
namespace {

Metric points_2d(std::vector<Point2d> p, int64_t scale = 1) {
    auto m = Metric::euclidean_2d(std::move(p), scale);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return std::move(m).value();
}

TEST(Metric, EuclideanDistancesScaleAndRound) {
    const Metric m1 = points_2d({{0, 0}, {3, 4}, {10, 0}});
    // The 3-4-5 triangle gives an exact integer length, read in both directions.
    EXPECT_EQ(m1.distance(0, 1), 5);
    EXPECT_EQ(m1.distance(1, 0), 5);
    EXPECT_EQ(m1.distance(1, 1), 0);
    EXPECT_EQ(m1.dimension(), 3u);
    EXPECT_EQ(m1.scale(), 1);
    const Metric m1000 = points_2d({{0, 0}, {3, 4}, {10, 0}}, 1000);
    // The scale multiplies the length before rounding: 5 * 1000.
    EXPECT_EQ(m1000.distance(0, 1), 5000);
    // Exactly 2.5 rounds up, 2.4999 rounds down.
    const Metric half = points_2d({{0, 0}, {2.5, 0}, {2.4999, 0}});
    EXPECT_EQ(half.distance(0, 1), 3);
    EXPECT_EQ(half.distance(0, 2), 2);
    // d + 0.5 truncated, not round(): the largest double below 0.5 plus 0.5
    // rounds to 1.0 in floating point.
    const double below_half = std::nextafter(0.5, 0.0);
    EXPECT_EQ(cost_from_scaled_length(below_half), 1);
    EXPECT_EQ(cost_from_scaled_length(std::numeric_limits<double>::quiet_NaN()), 0);
    // A length far beyond the integer range saturates at the largest int64 value.
    EXPECT_EQ(cost_from_scaled_length(1e300), std::numeric_limits<int64_t>::max());

    auto m3 = Metric::euclidean_3d({{0, 0, 0}, {1, 2, 2}, {0, 0, 1}}, 10);
    ASSERT_TRUE(m3.has_value());
    // The vector (1, 2, 2) has length 3, which scale 10 turns into 30.
    EXPECT_EQ(m3->distance(0, 1), 30);
    EXPECT_EQ(m3->distance(2, 2), 0);
    EXPECT_EQ(m3->kind(), Metric::Kind::Euclidean3d);
}

// The planar cost is hypot's, also where sqrt of the squares would round to
// another integer: lengths on and next to a rounding boundary, and squares
// that underflow or overflow.
TEST(Metric, PlanarCostsAreThoseOfHypot) {
    const auto by_hypot = [](double dx, double dy, double scale) {
        // This is the reference: hypot avoids squaring, so it neither underflows nor overflows
        // where the squares would.
        return cost_from_scaled_length(std::hypot(dx, dy) * scale);
    };
    std::vector<std::pair<double, double>> cases = {
        {1.5, 2.0},    {0.5, 0.0},     {2.5, 0.0},     {7.5, 10.0}, {1e-200, 3e-201},
        {1e-160, 0.0}, {3e200, 4e200}, {1e154, 1e154}, {0.0, 0.0},  {12.5, 30.0}};
    // A few ulps either side of three rounding boundaries.
    for (const double length : {2.5, 32.5, 1e6 + 0.5}) {
        // Four ulps on each side of each half-integer boundary are added as cases.
        double below = length, above = length;
        for (int k = 0; k < 4; ++k) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, 1e300);
            cases.emplace_back(below, 0.0);
            cases.emplace_back(above, 0.0);
        }
    }
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    // This local xorshift generator turns the top 53 bits of its state into a double in [0, 1).
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * 0x1p-53;
    };
    for (int k = 0; k < 20000; ++k) {
        // Magnitudes span 1e-3 to 1e9, and the signed components span half that either way.
        const double magnitude = std::pow(10.0, 12.0 * next() - 3.0);
        cases.emplace_back((next() - 0.5) * magnitude, (next() - 0.5) * magnitude);
    }
    for (const double scale : {1.0, 1000.0, 1e6}) {
        for (const auto& [dx, dy] : cases) {
            // The second point is the origin, so dx and dy are the coordinates of the first.
            ASSERT_EQ(euclidean_2d_cost(dx, dy, 0.0, 0.0, scale), by_hypot(dx, dy, scale))
                << dx << " " << dy << " " << scale;
        }
    }
}

TEST(Metric, PointChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // This is the largest accepted absolute coordinate for scale 1 with two axes.
    const double bound2 = coordinate_bound(1, 2);
    struct Case {
        const char* name;
        std::vector<Point2d> points;
        int64_t scale;
        std::string message;
    };
    // Node 4 holds a NaN and node 7 an infinity. Only node 4, the first offender, is reported.
    std::vector<Point2d> nan_then_inf(9, Point2d{1, 1});
    nan_then_inf[4].y = nan;
    nan_then_inf[7].x = inf;
    const Case cases[] = {
        {"scale zero before count", {{0, 0}}, 0, "metric scale must be positive, got 0"},
        {"negative scale", {{0, 0}, {1, 1}, {2, 2}}, -3, "metric scale must be positive, got -3"},
        {"too few points", {{0, 0}, {1, 1}}, 1, "TSP dimension must be at least 3, got 2"},
        {"first offender", nan_then_inf, 1, "coordinate at node 4, axis 1 is not finite"},
        {"above bound",
         {{0, 0}, {std::nextafter(bound2, inf), 0}, {0, 0}},
         1,
         "coordinate at node 1, axis 0 exceeds the safe integer-cost range"},
        {"negative above bound",
         {{0, 0}, {0, 0}, {0, -std::nextafter(bound2, inf)}},
         1,
         "coordinate at node 2, axis 1 exceeds the safe integer-cost range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Metric::euclidean_2d(c.points, c.scale);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.message);
    }
    // Exactly at the bound is accepted, and the longest edge stays below 2^60.
    auto at = Metric::euclidean_2d({{-bound2, -bound2}, {bound2, bound2}, {0, 0}}, 1);
    ASSERT_TRUE(at.has_value());
    EXPECT_LE(at->distance(0, 1), MAX_SAFE_COST);

    const double bound3 = coordinate_bound(7, 3);
    // In 3-D with scale 7, the bound is accepted and the next double above it is rejected.
    EXPECT_TRUE(Metric::euclidean_3d({{0, 0, bound3}, {0, 0, 0}, {1, 1, 1}}, 7).has_value());
    auto m3 = Metric::euclidean_3d({{0, 0, std::nextafter(bound3, inf)}, {0, 0, 0}, {1, 1, 1}}, 7);
    ASSERT_FALSE(m3.has_value());
    EXPECT_EQ(m3.error().message(),
              "coordinate at node 0, axis 2 exceeds the safe integer-cost range");
}

TEST(Metric, ExplicitMatrixChecksInOrder) {
    struct Case {
        const char* name;
        uint64_t n;
        std::vector<int64_t> w;
        int64_t scale;
        std::string message;
    };
    const Case cases[] = {
        {"scale", 3, {}, 0, "metric scale must be positive, got 0"},
        {"squared overflow",
         uint64_t{1} << 32,
         {},
         1,
         "invalid symmetric cost matrix: dimension 4294967296 squared overflows the unsigned "
         "machine word"},
        {"count",
         3,
         {0, 1, 2, 1, 0, 3, 2, 3},
         1,
         "invalid symmetric cost matrix: expected 9 entries, got 8"},
        {"asymmetry in row 0 before diagonal of row 2",
         3,
         {0, 1, 2, 5, 0, 3, 2, 3, 9},
         1,
         "invalid symmetric cost matrix: matrix is asymmetric at (0,1): 1 != 5"},
        {"diagonal",
         3,
         {0, 1, 2, 1, 0, 3, 2, 3, 9},
         1,
         "invalid symmetric cost matrix: diagonal entry (2,2) must be zero"},
        {"negative below diagonal reported above",
         3,
         {0, 1, 7, 1, 0, 3, -1, 3, 0},
         1,
         "invalid symmetric cost matrix: negative edge cost at (0,2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Metric::explicit_matrix(c.n, c.w, c.scale);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().message(), c.message);
    }
    auto m = Metric::explicit_matrix(3, {0, 1, 2, 1, 0, 3, 2, 3, 0}, 4);
    ASSERT_TRUE(m.has_value());
    // Scale 4 does not multiply matrix entries: entry (0,2) reads back as 2.
    EXPECT_EQ(m->distance(0, 2), 2);
    EXPECT_EQ(m->distance(2, 1), 3);
    EXPECT_EQ(m->scale(), 4);
    EXPECT_EQ(m->dimension(), 3u);
}

TEST(Metric, CopiesShareAndMovesLeaveAnEmptyMetric) {
    Metric a = points_2d({{0, 0}, {3, 4}, {6, 8}});
    Metric b = a;
    // A copy refers to the same point storage, and the identical addresses prove it.
    EXPECT_EQ(&a.points_2d(), &b.points_2d());
    Metric c = std::move(a);
    EXPECT_EQ(c.distance(0, 2), 10);
    EXPECT_EQ(a.dimension(), 0u);  // NOLINT(bugprone-use-after-move): defined empty state
    // The copy is read from another thread after the original has been moved from.
    std::thread t([&] { EXPECT_EQ(b.distance(1, 2), 5); });
    t.join();
}

TEST(MetricDeathTest, IndexOutOfRangeAborts) {
    const Metric m = points_2d({{0, 0}, {3, 4}, {6, 8}});
    // Equal indices return 0 before the range check, even past the dimension.
    EXPECT_EQ(m.distance(7, 7), 0);  // i == j is answered before any check
    EXPECT_DEATH((void)m.distance(0, 3), "outside dimension 3");
}

}  // namespace
}  // namespace quelmar
