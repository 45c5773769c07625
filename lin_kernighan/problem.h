// The problem the Lin-Kernighan library works on: n nodes with 2-D or 3-D
// coordinates and a scale, or an explicit symmetric matrix of scaled integer
// weights. cost(a, b) is in the problem's original units and bit for bit the
// value quelmar::Metric::distance gives for the same nodes (same formula, same
// rounding, same saturation), so tour costs agree across the whole program.
// Immutable after construction; copies share the matrix; safe to read from any
// number of threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/checked.h"

namespace quelmar {
class Metric;
}

namespace lk {

enum class ProblemKind { Points2d, Points3d, Matrix };

class Problem {
 public:
    // `xy` holds x0, y0, x1, y1, ...; `xyz` three values per node. scale >= 1.
    static Problem points_2d(std::vector<double> xy, int64_t scale);
    static Problem points_3d(std::vector<double> xyz, int64_t scale);
    // Row-major n*n weights, already scaled; `weights` must stay alive through
    // the shared pointer (an aliasing pointer into the owner is fine).
    static Problem matrix(int n, std::shared_ptr<const int64_t> weights);
    // The same problem as a quelmar::Metric (coordinates copied, matrix shared).
    static Problem from_metric(const quelmar::Metric& metric);

    int dimension() const { return n_; }
    ProblemKind kind() const { return kind_; }
    bool has_coordinates() const { return kind_ != ProblemKind::Matrix; }
    int axes() const {
        return kind_ == ProblemKind::Points2d ? 2 : kind_ == ProblemKind::Points3d ? 3 : 0;
    }
    int64_t scale() const { return scale_; }
    double x(int i) const { return coords_[static_cast<size_t>(i) * stride_]; }
    double y(int i) const { return coords_[static_cast<size_t>(i) * stride_ + 1]; }
    double z(int i) const { return stride_ == 3 ? coords_[static_cast<size_t>(i) * 3 + 2] : 0.0; }
    const int64_t* weights() const { return weights_.get(); }

    // Edge cost in original units; 0 for a == b. No allocation, no check.
    int64_t cost(int a, int b) const {
        if (a == b) return 0;
        if (kind_ == ProblemKind::Matrix) {
            return weights_
                .get()[static_cast<size_t>(a) * static_cast<size_t>(n_) + static_cast<size_t>(b)];
        }
        const double* p = coords_.data() + static_cast<size_t>(a) * stride_;
        const double* q = coords_.data() + static_cast<size_t>(b) * stride_;
        double d;
        if (stride_ == 2) {
            d = std::hypot(p[0] - q[0], p[1] - q[1]);
        } else {
            double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
            d = std::sqrt((dx * dx + dy * dy) + dz * dz);
        }
        return quelmar::sat_f64_to_i64(d * scale_f_ + 0.5);
    }

 private:
    ProblemKind kind_ = ProblemKind::Points2d;
    int n_ = 0;
    int stride_ = 2;
    int64_t scale_ = 1;
    double scale_f_ = 1.0;
    std::vector<double> coords_;
    std::shared_ptr<const int64_t> weights_;
};

}  // namespace lk
