// Small instances for the TSP adapter's tests: a metric, hand-written
// candidate lists (so results do not depend on the candidate-graph builder)
// and tours made from node orders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "adapter/problem_context.h"
#include "instance/instance.h"
#include "metric/metric.h"
#include "tour/tour.h"

namespace quelmar::testing {

struct CandidateSpec {
    uint64_t neighbour = 0;
    std::optional<int64_t> alpha;
};

inline Metric points_metric(std::vector<Point2d> points) {
    auto metric = Metric::euclidean_2d(std::move(points), 1);
    EXPECT_TRUE(metric.has_value());
    return std::move(metric).value();
}

inline Metric matrix_metric(uint64_t n, std::vector<int64_t> weights) {
    auto metric = Metric::explicit_matrix(n, std::move(weights), 1);
    EXPECT_TRUE(metric.has_value());
    return std::move(metric).value();
}

// An instance whose node i has exactly the candidates lists[i], in that order.
inline Instance make_instance(Metric metric, const std::vector<std::vector<CandidateSpec>>& lists,
                              uint64_t wide_width = 64) {
    std::vector<uint64_t> offsets{0};
    std::vector<CandidateEdge> edges;
    for (uint64_t node = 0; node < lists.size(); ++node) {
        uint64_t rank = 0;
        for (const CandidateSpec& spec : lists[node]) {
            CandidateEdge e;
            e.alpha = spec.alpha;
            e.neighbour = spec.neighbour;
            e.distance = metric.distance(node, spec.neighbour);
            e.rank = rank++;
            e.sources = spec.alpha ? CandidateSource::kLkh : CandidateSource::kNearest;
            edges.push_back(e);
        }
        offsets.push_back(edges.size());
    }
    Instance instance;
    instance.graph.lists = std::make_shared<const CandidateLists>(offsets, edges);
    instance.graph.narrow_width = wide_width;
    instance.graph.wide_width = wide_width;
    instance.metric = std::move(metric);
    instance.fingerprint = 0x51;
    return instance;
}

// Each node's `width` nearest other nodes (ties by node id), with alpha
// 10 * rank.
inline Instance nearest_instance(Metric metric, uint64_t width) {
    const uint64_t n = metric.dimension();
    std::vector<std::vector<CandidateSpec>> lists(n);
    for (uint64_t i = 0; i < n; ++i) {
        std::vector<std::pair<int64_t, uint64_t>> others;
        for (uint64_t j = 0; j < n; ++j) {
            if (j != i) others.emplace_back(metric.distance(i, j), j);
        }
        std::sort(others.begin(), others.end());
        for (uint64_t k = 0; k < std::min<uint64_t>(width, others.size()); ++k) {
            lists[i].push_back({others[k].second, static_cast<int64_t>(10 * k)});
        }
    }
    return make_instance(std::move(metric), lists);
}

// A context over the instance without a backend, with every adapter value 1
// but the ones a test sets.
inline ProblemContext context_for(Instance instance) {
    ProblemContext context;
    context.instance = std::make_shared<const Instance>(std::move(instance));
    context.best_costs = std::make_shared<BestCostCache>();
    return context;
}

inline Tour tour_of(std::vector<uint64_t> order, const Metric& metric) {
    auto tour = Tour::from_order(std::move(order), metric);
    EXPECT_TRUE(tour.has_value());
    return tour.has_value() ? std::move(tour).value() : Tour();
}

inline std::vector<uint64_t> identity_order(uint64_t n) {
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = i;
    return order;
}

}  // namespace quelmar::testing
