/*
 * Builds a Problem from a quelmar::Metric and answers cost queries over it. Point problems keep a
 * shared copy of the metric and raw pointers into its coordinate arrays; matrix problems narrow
 * the 64-bit weights into one shared 32-bit vector and keep a pointer to its data. The constructor
 * and from_metric set everything through init, and the factories below call that constructor.
 * fingerprint hashes the same arrays that cost reads, and tour_cost sums cost around a closed
 * order.
 */
#include "lin_kernighan/problem.h"

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lin_kernighan/error.h"
#include "lin_kernighan/preprocessing.h"
#include "util/checked.h"
#include "util/rng.h"

namespace lk {

Problem::Problem(quelmar::Metric metric) {
    // A matrix needs no shared copy of the metric: init narrows its weights straight from
    // `metric`, and the Problem then owns only the 32-bit vector.
    if (metric.kind() == quelmar::Metric::Kind::ExplicitMatrix) {
        init(metric, nullptr);  // the wide weights go with `metric`
        return;
    }
    // Moving the metric into a shared_ptr keeps the coordinate arrays alive for as long as any
    // copy of this Problem holds points_, so the raw p2_/p3_ pointers stay valid.
    auto owned = std::make_shared<const quelmar::Metric>(std::move(metric));
    init(*owned, owned);
}

Problem Problem::from_metric(const quelmar::Metric& metric) {
    Problem problem;
    // Unlike the constructor, this copies the caller's metric for point kinds, because `metric`
    // stays with its owner and may be freed.
    problem.init(metric, metric.kind() == quelmar::Metric::Kind::ExplicitMatrix
                             ? nullptr
                             : std::make_shared<const quelmar::Metric>(metric));
    return problem;
}

void Problem::init(const quelmar::Metric& metric, std::shared_ptr<const quelmar::Metric> owned) {
    // The check comes before the narrowing cast to int: a dimension of 2^31 throws instead of
    // wrapping negative.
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
            points_ = std::move(owned);
            // The pointer is taken from points_, the owned copy, not from `metric`, which for
            // from_metric is the caller's object.
            p2_ = points_->points_2d().data();
            break;
        case quelmar::Metric::Kind::Euclidean3d:
            kind_ = ProblemKind::Points3d;
            points_ = std::move(owned);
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
                    // The row-major index gives 1-based node numbers: with n = 4 and k = 6, the
                    // message names nodes 2 and 3.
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

uint64_t Problem::fingerprint() const {
    // A matrix problem with a null w_ hashes an empty byte range.
    std::string_view data;
    if (kind_ == ProblemKind::Points2d) {
        data = {reinterpret_cast<const char*>(p2_),
                sizeof(quelmar::Point2d) * static_cast<size_t>(n_)};
    } else if (kind_ == ProblemKind::Points3d) {
        data = {reinterpret_cast<const char*>(p3_),
                sizeof(quelmar::Point3d) * static_cast<size_t>(n_)};
    } else if (w_ != nullptr) {
        data = {reinterpret_cast<const char*>(w_), weights_->size() * sizeof(int32_t)};
    }
    // Kind, dimension and scale are hashed apart from the cost data, so the fingerprint also
    // depends on them and not only on the coordinate or weight bytes.
    const uint64_t header[3] = {static_cast<uint64_t>(kind_), static_cast<uint64_t>(n_),
                                static_cast<uint64_t>(scale_)};
    const uint64_t head =
        hash_bytes(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    return quelmar::splitmix64(head ^ hash_bytes(data));
}

Problem Problem::points_2d(const std::vector<double>& xy, int64_t scale) {
    // The count floors, so a trailing odd value is dropped: 5 values give 2 points.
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
    // Explicit matrices always use scale 1.
    auto metric = quelmar::Metric::explicit_matrix(static_cast<uint64_t>(n), std::move(weights), 1);
    if (!metric.has_value()) throw Error(metric.error().message());
    return Problem(std::move(metric.value()));
}

int64_t tour_cost(const Problem& problem, std::span<const int> order) {
    int64_t sum = 0;
    const size_t n = order.size();
    // The last node pairs with order[0] to close the tour. An empty order gives 0, and the
    // saturating add keeps the sum from overflowing.
    for (size_t i = 0; i < n; ++i)
        sum = quelmar::sat_add_i64(sum, problem.cost(order[i], order[i + 1 == n ? 0 : i + 1]));
    return sum;
}

}  // namespace lk
