#include "lin_kernighan/problem.h"

#include <limits>
#include <string>
#include <utility>

#include "lin_kernighan/error.h"
#include "util/checked.h"

namespace lk {

Problem::Problem(quelmar::Metric metric) {
    if (metric.dimension() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw Error("problem dimension " + std::to_string(metric.dimension()) +
                    " exceeds the 32-bit node range");
    }
    n_ = static_cast<int>(metric.dimension());
    scale_ = metric.scale();
    scale_f_ = static_cast<double>(scale_);
    switch (metric.kind()) {
        case quelmar::Metric::Kind::Euclidean2d:
            kind_ = ProblemKind::Points2d;
            points_ = std::make_shared<const quelmar::Metric>(std::move(metric));
            p2_ = points_->points_2d().data();
            break;
        case quelmar::Metric::Kind::Euclidean3d:
            kind_ = ProblemKind::Points3d;
            points_ = std::make_shared<const quelmar::Metric>(std::move(metric));
            p3_ = points_->points_3d().data();
            break;
        case quelmar::Metric::Kind::ExplicitMatrix: {
            kind_ = ProblemKind::Matrix;
            const std::vector<int64_t>& wide = metric.weights();
            std::vector<int32_t> narrow(wide.size());
            for (size_t k = 0; k < wide.size(); ++k) {
                const int64_t w = wide[k];
                if (w < std::numeric_limits<int32_t>::min() ||
                    w > std::numeric_limits<int32_t>::max()) {
                    const auto n = static_cast<size_t>(n_);
                    throw Error("matrix weight " + std::to_string(w) + " of nodes " +
                                std::to_string(k / n + 1) + " and " + std::to_string(k % n + 1) +
                                " exceeds the 32-bit cost range");
                }
                narrow[k] = static_cast<int32_t>(w);
            }
            weights_ = std::make_shared<const std::vector<int32_t>>(std::move(narrow));
            w_ = weights_->data();
            break;
        }
    }
}

Problem Problem::points_2d(const std::vector<double>& xy, int64_t scale) {
    std::vector<quelmar::Point2d> points(xy.size() / 2);
    for (size_t i = 0; i < points.size(); ++i) points[i] = {xy[2 * i], xy[2 * i + 1]};
    auto metric = quelmar::Metric::euclidean_2d(std::move(points), scale);
    if (!metric.has_value()) throw Error(metric.error().message());
    return Problem(std::move(metric.value()));
}

Problem Problem::points_3d(const std::vector<double>& xyz, int64_t scale) {
    std::vector<quelmar::Point3d> points(xyz.size() / 3);
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
    }
    auto metric = quelmar::Metric::euclidean_3d(std::move(points), scale);
    if (!metric.has_value()) throw Error(metric.error().message());
    return Problem(std::move(metric.value()));
}

Problem Problem::matrix(int n, std::vector<int64_t> weights) {
    auto metric = quelmar::Metric::explicit_matrix(static_cast<uint64_t>(n), std::move(weights), 1);
    if (!metric.has_value()) throw Error(metric.error().message());
    return Problem(std::move(metric.value()));
}

int64_t tour_cost(const Problem& problem, std::span<const int> order) {
    int64_t sum = 0;
    const size_t n = order.size();
    for (size_t i = 0; i < n; ++i)
        sum = quelmar::sat_add_i64(sum, problem.cost(order[i], order[i + 1 == n ? 0 : i + 1]));
    return sum;
}

}  // namespace lk
