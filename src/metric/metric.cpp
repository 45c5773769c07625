/*
 * Builds and validates the three variants of Metric and keeps their shared arrays and raw views
 * together. Each constructor checks its input first and only then moves the data into a shared,
 * immutable vector. The raw pointer used by distance() is then taken from that vector, so copies
 * of a Metric share both the array and a valid view. Moving copies the object and then resets the
 * source to the default placeholder. Accessors hand back a static empty vector for the variants a
 * metric does not hold.
 */
#include "metric/metric.h"

#include <cmath>
#include <string>
#include <utility>

#include "util/fatal.h"

namespace quelmar {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;

double axis_value(const Point2d& p, int a) { return a == 0 ? p.x : p.y; }
double axis_value(const Point3d& p, int a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; }

// Shared checks of the point constructors; Point is Point2d or Point3d.
template <class Point>
Result<void, TspError> check_points(const std::vector<Point>& points, int64_t scale, int axes) {
    // The checks run in a fixed order and the first failure is returned. With scale 0 and two
    // points, the result is InvalidScale, not DimensionTooSmall. An empty vector fails the size
    // check.
    if (scale < 1) return make_unexpected(TspError::invalid_scale(scale));
    if (points.size() < 3) return make_unexpected(TspError::dimension_too_small(points.size()));
    const double bound = coordinate_bound(scale, axes);
    // The points are scanned point by point and axis by axis. The error names the first offending
    // point index and axis number, and later points are never looked at.
    for (uint64_t i = 0; i < points.size(); ++i) {
        for (int a = 0; a < axes; ++a) {
            const double v = axis_value(points[i], a);
            if (!std::isfinite(v)) {
                return make_unexpected(
                    TspError::non_finite_coordinate(i, static_cast<uint64_t>(a)));
            }
            if (std::fabs(v) > bound) {
                return make_unexpected(
                    TspError::coordinate_out_of_range(i, static_cast<uint64_t>(a)));
            }
        }
    }
    return {};
}

// Formats an index pair as "(i,j)" for matrix messages; for example, 1 and 2 give "(1,2)".
std::string pair_text(uint64_t i, uint64_t j) {
    std::string out(1, '(');
    out.append(std::to_string(i)).append(1, ',').append(std::to_string(j)).append(1, ')');
    return out;
}

}  // namespace

double coordinate_bound(int64_t scale, int axes) {
    const double root = axes == 3 ? kSqrt3 : kSqrt2;
    // Each coordinate lies within ±bound, so each axis difference is at most 2*bound and the
    // length is at most sqrt(axes)*2*bound = 2^60/scale. The scaled cost therefore stays at or
    // below MAX_SAFE_COST. Worked example: scale 1 with 2 axes gives 2^60/1.41421356/2, about
    // 4.08e17.
    return ((static_cast<double>(MAX_SAFE_COST) / static_cast<double>(scale)) / root) * 0.5;
}

// Copying keeps the raw views and the arrays they point into in step; other is then emptied.
// NOLINTNEXTLINE(performance-move-constructor-init)
Metric::Metric(Metric&& other) noexcept : Metric(static_cast<const Metric&>(other)) {
    // After the copy, this object already holds its own references to the shared arrays. Resetting
    // other afterwards cannot release the data this object now uses.
    other.reset();
}

Metric& Metric::operator=(Metric&& other) noexcept {
    if (this != &other) {
        *this = static_cast<const Metric&>(other);
        other.reset();
    }
    return *this;
}

void Metric::reset() noexcept {
    // The empty default Metric is built once and assigned, so a reset object is the dimension-0
    // matrix placeholder with null views and no shared arrays.
    static const Metric kEmpty;
    *this = kEmpty;
}

Result<Metric, TspError> Metric::euclidean_2d(std::vector<Point2d> points, int64_t scale) {
    TRY(check_points(points, scale, 2));
    Metric m;
    m.kind_ = Kind::Euclidean2d;
    m.n_ = points.size();
    m.scale_ = scale;
    m.scale_f_ = static_cast<double>(scale);
    m.points2_ = std::make_shared<const std::vector<Point2d>>(std::move(points));
    // p2_ is taken after the vector sits in shared storage, so the view points into the array that
    // every copy shares.
    m.p2_ = m.points2_->data();
    return m;
}

Result<Metric, TspError> Metric::euclidean_3d(std::vector<Point3d> points, int64_t scale) {
    TRY(check_points(points, scale, 3));
    Metric m;
    m.kind_ = Kind::Euclidean3d;
    m.n_ = points.size();
    m.scale_ = scale;
    m.scale_f_ = static_cast<double>(scale);
    m.points3_ = std::make_shared<const std::vector<Point3d>>(std::move(points));
    m.p3_ = m.points3_->data();
    return m;
}

Result<Metric, TspError> Metric::explicit_matrix(uint64_t dimension, std::vector<int64_t> weights,
                                                 int64_t scale) {
    if (scale < 1) return make_unexpected(TspError::invalid_scale(scale));
    const uint64_t n = dimension;
    // n*n is checked before it is compared with weights.size(), so an overflowing dimension is
    // reported as such rather than as a wrong entry count. A dimension of 0 needs 0 entries and
    // passes every check.
    const auto count = checked_mul_u64(n, n);
    if (!count) {
        return make_unexpected(TspError::invalid_matrix(
            "dimension " + std::to_string(n) + " squared overflows the unsigned machine word"));
    }
    if (weights.size() != *count) {
        return make_unexpected(TspError::invalid_matrix("expected " + std::to_string(*count) +
                                                        " entries, got " +
                                                        std::to_string(weights.size())));
    }
    const int64_t* w = weights.data();
    for (uint64_t i = 0; i < n; ++i) {
        // Row i's diagonal entry is checked before its pairs. For n = 3, entry (1,1) is at index
        // 4.
        if (w[i * n + i] != 0) {
            return make_unexpected(
                TspError::invalid_matrix("diagonal entry " + pair_text(i, i) + " must be zero"));
        }
        // Each unordered pair is visited once with j > i, and both mirror entries are tested. For
        // n = 3, the pair (1,2) compares index 5 with index 7.
        for (uint64_t j = i + 1; j < n; ++j) {
            const int64_t a = w[i * n + j];
            const int64_t b = w[j * n + i];
            if (a < 0 || b < 0) {
                return make_unexpected(
                    TspError::invalid_matrix("negative edge cost at " + pair_text(i, j)));
            }
            if (a != b) {
                return make_unexpected(
                    TspError::invalid_matrix("matrix is asymmetric at " + pair_text(i, j) + ": " +
                                             std::to_string(a) + " != " + std::to_string(b)));
            }
        }
    }
    Metric m;
    m.kind_ = Kind::ExplicitMatrix;
    m.n_ = n;
    m.scale_ = scale;
    m.scale_f_ = static_cast<double>(scale);
    m.weights_ = std::make_shared<const std::vector<int64_t>>(std::move(weights));
    m.w_ = m.weights_->data();
    return m;
}

const std::vector<Point2d>& Metric::points_2d() const {
    // The static empty vector gives a reference that stays valid for metrics of the other
    // variants; this holds for all three accessors.
    static const std::vector<Point2d> kEmpty;
    return points2_ ? *points2_ : kEmpty;
}

const std::vector<Point3d>& Metric::points_3d() const {
    static const std::vector<Point3d> kEmpty;
    return points3_ ? *points3_ : kEmpty;
}

const std::vector<int64_t>& Metric::weights() const {
    static const std::vector<int64_t> kEmpty;
    return weights_ ? *weights_ : kEmpty;
}

void Metric::index_out_of_range(uint64_t i, uint64_t j) const {
    // Reports the indices and the dimension. The header marks this noreturn, so distance() never
    // continues past it.
    fatal("Metric::distance(" + std::to_string(i) + ", " + std::to_string(j) +
          ") outside dimension " + std::to_string(n_));
}

}  // namespace quelmar
