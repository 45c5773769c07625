// The integer distance formula of the point metrics, header-only so that the
// problem model and the Lin-Kernighan library compute bit-identical costs by
// running the very same inline code (both build with -ffp-contract=off and
// without fast-math, so the products below are never fused).
//
// Rule: the Euclidean length times the scale, plus 0.5, truncated toward
// zero (the TSPLIB nearest-integer rule), saturating: NaN gives 0, values of
// 2^63 or more give INT64_MAX. 2-D is defined by hypot (no overflow of the
// squares); 3-D uses sqrt((dx*dx + dy*dy) + dz*dz), in that order.
#pragma once

#include <cmath>
#include <cstdint>

#include "util/checked.h"

namespace quelmar {

// The largest scaled cost of one edge the system accepts: 2^60.
inline constexpr int64_t MAX_SAFE_COST = int64_t{1} << 60;
inline constexpr int64_t kMaxSafeCost = MAX_SAFE_COST;

struct Point2d {
    double x = 0;
    double y = 0;
};

struct Point3d {
    double x = 0;
    double y = 0;
    double z = 0;
};

// A scaled length (already multiplied by the scale) as an integer cost.
[[nodiscard]] inline int64_t cost_from_scaled_length(double d) { return sat_f64_to_i64(d + 0.5); }

// The cost hypot gives, mostly without calling it: hypot is the costly part
// of a distance. sqrt(dx*dx + dy*dy) is within a few ulps of hypot while the
// sum neither underflows nor overflows, and every step after it rounds
// monotonically, so the costs of a bracket 2^-48 wider on each side enclose
// hypot's. When both ends round to one integer that is hypot's cost; only a
// length within about 1e-14 of a rounding boundary asks hypot.
[[nodiscard]] inline int64_t euclidean_2d_cost(double x1, double y1, double x2, double y2,
                                               double scale) {
    const double dx = x1 - x2;
    const double dy = y1 - y2;
    const double squares = dx * dx + dy * dy;
    if (squares >= 0x1p-960 && squares <= 0x1p960) {
        const double length = std::sqrt(squares);
        const int64_t low = cost_from_scaled_length(length * (1.0 - 0x1p-48) * scale);
        const int64_t high = cost_from_scaled_length(length * (1.0 + 0x1p-48) * scale);
        if (low == high) return low;
    }
    return cost_from_scaled_length(std::hypot(dx, dy) * scale);
}

[[nodiscard]] inline int64_t euclidean_3d_cost(double x1, double y1, double z1, double x2,
                                               double y2, double z2, double scale) {
    const double dx = x1 - x2;
    const double dy = y1 - y2;
    const double dz = z1 - z2;
    return cost_from_scaled_length(std::sqrt((dx * dx + dy * dy) + dz * dz) * scale);
}

[[nodiscard]] inline int64_t euclidean_2d_cost(const Point2d& a, const Point2d& b, double scale) {
    return euclidean_2d_cost(a.x, a.y, b.x, b.y, scale);
}

[[nodiscard]] inline int64_t euclidean_3d_cost(const Point3d& a, const Point3d& b, double scale) {
    return euclidean_3d_cost(a.x, a.y, a.z, b.x, b.y, b.z, scale);
}

}  // namespace quelmar
