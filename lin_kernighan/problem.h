// The problem the Lin-Kernighan library works on: 2-D or 3-D points with a
// scale, held by a cheap copy of a quelmar::Metric that shares its arrays, or an
// explicit symmetric matrix of scaled integer weights, held as one shared
// 32-bit copy (the bridge's costs are 32-bit anyway; a weight outside that
// range is refused) so that the 64-bit metric it was made from can be freed.
// cost(a, b) is in the problem's original units and runs the very same inline
// formula as quelmar::Metric::distance (metric/distance.h), so it is bit for bit
// equal. Immutable; safe to read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "metric/distance.h"
#include "metric/metric.h"

namespace lk {

enum class ProblemKind { Points2d, Points3d, Matrix };

class Problem {
 public:
    // Throws lk::Error when the dimension exceeds the 32-bit node range or a
    // matrix weight the 32-bit range.
    explicit Problem(quelmar::Metric metric);
    // The same problem, leaving `metric` with its owner: point coordinates are
    // copied, a matrix is narrowed straight from it (no second wide copy).
    static Problem from_metric(const quelmar::Metric& metric);
    // Convenience for tests and benchmarks: `xy` holds x0, y0, x1, y1, ...;
    // `xyz` three values per node. Invalid input throws lk::Error.
    static Problem points_2d(const std::vector<double>& xy, int64_t scale = 1);
    static Problem points_3d(const std::vector<double>& xyz, int64_t scale = 1);
    static Problem matrix(int n, std::vector<int64_t> weights);

    int dimension() const { return n_; }
    ProblemKind kind() const { return kind_; }
    bool has_coordinates() const { return kind_ != ProblemKind::Matrix; }
    int axes() const {
        return kind_ == ProblemKind::Points2d ? 2 : kind_ == ProblemKind::Points3d ? 3 : 0;
    }
    int64_t scale() const { return scale_; }
    double x(int i) const { return kind_ == ProblemKind::Points2d ? p2_[i].x : p3_[i].x; }
    double y(int i) const { return kind_ == ProblemKind::Points2d ? p2_[i].y : p3_[i].y; }
    double z(int i) const { return kind_ == ProblemKind::Points3d ? p3_[i].z : 0.0; }

    // Edge cost in original units; 0 for a == b. No allocation, no check.
    int64_t cost(int a, int b) const {
        if (a == b) return 0;
        switch (kind_) {
            case ProblemKind::Points2d:
                return quelmar::euclidean_2d_cost(p2_[a], p2_[b], scale_f_);
            case ProblemKind::Points3d:
                return quelmar::euclidean_3d_cost(p3_[a], p3_[b], scale_f_);
            case ProblemKind::Matrix:
                break;
        }
        return w_[static_cast<size_t>(a) * static_cast<size_t>(n_) + static_cast<size_t>(b)];
    }

    // Row a of the weight matrix (Matrix problems only, else null): the
    // all-pairs loops read it directly instead of dispatching per edge.
    // A 64-bit hash of everything the costs depend on (kind, dimension,
    // scale, coordinates or weights): equal problems, equal fingerprints.
    uint64_t fingerprint() const;

    const int32_t* matrix_row(int a) const {
        return kind_ == ProblemKind::Matrix ? w_ + static_cast<size_t>(a) * static_cast<size_t>(n_)
                                            : nullptr;
    }

 private:
    Problem() = default;
    // Dimension, scale and kind from `metric`, then the costs: shared points
    // (`owned`, when given) or weights narrowed from `metric`.
    void init(const quelmar::Metric& metric, std::shared_ptr<const quelmar::Metric> owned);

    std::shared_ptr<const quelmar::Metric> points_;        // point problems: owns the coordinates
    std::shared_ptr<const std::vector<int32_t>> weights_;  // matrix problems: row-major n*n
    ProblemKind kind_ = ProblemKind::Matrix;
    int n_ = 0;
    int64_t scale_ = 1;
    double scale_f_ = 1.0;
    const quelmar::Point2d* p2_ = nullptr;
    const quelmar::Point3d* p3_ = nullptr;
    const int32_t* w_ = nullptr;
};

// Cost of the closed tour `order` (a permutation of the nodes) in original
// units; the sum saturates.
int64_t tour_cost(const Problem& problem, std::span<const int> order);

}  // namespace lk
