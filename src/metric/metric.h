// Metric: the integer distance function of a symmetric TSP instance, the one
// source of every cost in the system. Three variants: 2-D or 3-D points with
// an integer scale (distances computed on demand, see metric/distance.h), or
// an explicit n*n matrix of already scaled signed 64-bit weights.
//
// Invariants (established by the constructors, never changed afterwards):
// point metrics have at least 3 points, every coordinate finite and within
// coordinate_bound(scale, axes), so no scaled edge cost exceeds 2^60; a
// matrix has n*n entries, a zero diagonal, no negative entry and is
// symmetric. The arrays are shared and immutable: copying a Metric is cheap
// and any number of threads may call distance() at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metric/distance.h"
#include "tsp_error/tsp_error.h"
#include "util/result.h"

namespace quelmar {

// Largest accepted absolute coordinate for a scale and an axis count (2 or 3):
// ((2^60 / scale) / sqrt(axes)) * 0.5, in exactly this order in doubles.
double coordinate_bound(int64_t scale, int axes);

class Metric {
 public:
    enum class Kind : uint8_t { Euclidean2d, Euclidean3d, ExplicitMatrix };

    // An empty matrix metric of dimension 0: a placeholder only; every
    // distance between distinct indices is a broken invariant.
    Metric() = default;
    Metric(const Metric&) = default;
    Metric& operator=(const Metric&) = default;
    Metric(Metric&& other) noexcept;
    Metric& operator=(Metric&& other) noexcept;

    // Checks in order: scale >= 1 (InvalidScale), at least 3 points
    // (DimensionTooSmall), then each point's axes in order: finite
    // (NonFiniteCoordinate), within the bound (CoordinateOutOfRange).
    static Result<Metric, TspError> euclidean_2d(std::vector<Point2d> points, int64_t scale);
    static Result<Metric, TspError> euclidean_3d(std::vector<Point3d> points, int64_t scale);
    // Row-major n*n weights, already scaled. Checks in order: scale >= 1, n*n
    // fits 64 bits, entry count, then row by row the diagonal and the pairs
    // (i, j > i): negative, then asymmetric (InvalidMatrix). Does not check
    // n >= 3 (the reader has). Precondition: weights <= MAX_SAFE_COST (the
    // reader rejects larger ones).
    static Result<Metric, TspError> explicit_matrix(uint64_t dimension,
                                                    std::vector<int64_t> weights, int64_t scale);

    // Cost between nodes i and j; 0 when i == j. An index >= dimension() is a
    // broken invariant and aborts. No allocation, no lock, one switch.
    [[nodiscard]] int64_t distance(uint64_t i, uint64_t j) const {
        if (i == j) return 0;
        if (i >= n_ || j >= n_) [[unlikely]]
            index_out_of_range(i, j);
        switch (kind_) {
            case Kind::Euclidean2d:
                return euclidean_2d_cost(p2_[i], p2_[j], scale_f_);
            case Kind::Euclidean3d:
                return euclidean_3d_cost(p3_[i], p3_[j], scale_f_);
            case Kind::ExplicitMatrix:
                break;
        }
        return w_[i * n_ + j];
    }

    // Cheap filters for point metrics, used to skip exact distances that
    // cannot matter in a selection. squared_length is the unscaled squared
    // Euclidean length ((dx*dx + dy*dy) + dz*dz); i, j < dimension(), 0 for
    // a matrix. A squared length below squared_length_below(c) guarantees
    // distance < c; one above squared_length_above(c) guarantees
    // distance >= c. The bounds carry a relative margin far above the
    // rounding of hypot, sqrt and the scaling.
    bool has_points() const { return kind_ != Kind::ExplicitMatrix; }
    [[nodiscard]] double squared_length(uint64_t i, uint64_t j) const {
        if (kind_ == Kind::Euclidean2d) {
            const double dx = p2_[i].x - p2_[j].x;
            const double dy = p2_[i].y - p2_[j].y;
            return dx * dx + dy * dy;
        }
        if (kind_ == Kind::Euclidean3d) {
            const double dx = p3_[i].x - p3_[j].x;
            const double dy = p3_[i].y - p3_[j].y;
            const double dz = p3_[i].z - p3_[j].z;
            return (dx * dx + dy * dy) + dz * dz;
        }
        return 0;
    }
    [[nodiscard]] double squared_length_below(int64_t cost) const {
        if (cost < 1) return 0;  // nothing is below a cost of 0
        const double t = (static_cast<double>(cost) - 0.5) / scale_f_;
        return t * t * (1.0 - 1e-6);
    }
    [[nodiscard]] double squared_length_above(int64_t cost) const {
        if (cost < 1) return -1;  // every distance is >= 0
        const double t = (static_cast<double>(cost) - 0.5) / scale_f_;
        return t * t * (1.0 + 1e-6);
    }

    uint64_t dimension() const { return n_; }
    int64_t scale() const { return scale_; }
    Kind kind() const { return kind_; }

    // The stored data of the variant; empty for the other variants.
    const std::vector<Point2d>& points_2d() const;
    const std::vector<Point3d>& points_3d() const;
    const std::vector<int64_t>& weights() const;  // row-major n*n

 private:
    [[noreturn]] void index_out_of_range(uint64_t i, uint64_t j) const;
    void reset() noexcept;

    Kind kind_ = Kind::ExplicitMatrix;
    uint64_t n_ = 0;
    int64_t scale_ = 1;
    double scale_f_ = 1.0;
    // Raw views into the shared arrays below, so distance() needs no
    // reference-count traffic or extra indirection.
    const Point2d* p2_ = nullptr;
    const Point3d* p3_ = nullptr;
    const int64_t* w_ = nullptr;
    std::shared_ptr<const std::vector<Point2d>> points2_;
    std::shared_ptr<const std::vector<Point3d>> points3_;
    std::shared_ptr<const std::vector<int64_t>> weights_;
};

}  // namespace quelmar
