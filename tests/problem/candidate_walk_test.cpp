/*
 * Tests candidate_walk_seeds, which builds greedy tours by walking candidate lists from a start
 * drawn from a seeded generator, and dedup_seed_tours, which keeps one tour per edge set. The
 * tests build small metrics and candidate graphs, then replay the walk's random draws with a
 * second XorShift64Star on the same seed and compare node orders. reference_walk restates the walk
 * by its definition. A step picks among the free candidates within the list width, drawing only
 * when more than one is free, and otherwise takes the nearest unvisited node. Returned tours are
 * expected in rising cost, then rising edge hash.
 */
#include "instance/candidate_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string_view>

#include "instance/instance.h"
#include "util/rng.h"

namespace quelmar {
namespace {

// Points on a line at x = 0, 1, 2, ...: distance |i - j|.
Metric unit_line(uint64_t n) {
    std::vector<Point2d> p(n);
    for (uint64_t i = 0; i < n; ++i) p[i] = {static_cast<double>(i), 0};
    // Scale 1 keeps each cost equal to the index gap; nodes 1 and 4, for example, cost 3.
    return Metric::euclidean_2d(std::move(p), 1).value();
}

// A graph with exactly the given lists (LKH order kept by rising alphas).
Instance graph_with_lists(const Metric& m, const std::vector<std::vector<uint64_t>>& lists,
                          uint64_t wide) {
    CandidateArtifact a;
    a.dimension = m.dimension();
    for (uint64_t i = 0; i < lists.size(); ++i) {
        CandidateRow row{std::nullopt, {}, i};
        for (uint64_t k = 0; k < lists[i].size(); ++k) {
            // The k-th candidate gets alpha k, so the rising alphas keep each list in exactly the
            // order given.
            row.candidates.emplace_back(lists[i][k], static_cast<int64_t>(k));
        }
        a.rows.push_back(row);
    }
    auto inst = CandidateGraph::build(m, a, CandidateGraphConfig{1, wide, 0, 5000, false});
    // A rejected build is reported with its message before value() is taken.
    EXPECT_TRUE(inst.has_value()) << inst.error().message();
    return std::move(inst).value();
}

TEST(CandidateWalk, RingWalkStartsAtTheDrawnNode) {
    const uint64_t n = 7;
    const Metric m = unit_line(n);
    std::vector<std::vector<uint64_t>> ring(n);
    // Each node's only candidate is its successor mod n, so the walk is forced around the ring.
    for (uint64_t i = 0; i < n; ++i) ring[i] = {(i + 1) % n};
    const Instance inst = graph_with_lists(m, ring, 1);
    for (const uint64_t seed : {1ull, 42ull, 0xDEADBEEFull}) {
        SCOPED_TRACE(seed);
        XorShift64Star probe(seed);
        // The probe's first draw is the walk's start node, and the walk draws nothing more,
        // because every step has exactly one free candidate.
        const uint64_t start = probe.next_below(n);
        auto tours = candidate_walk_seeds(m, inst.graph, 1, seed);
        ASSERT_TRUE(tours.has_value());
        ASSERT_EQ(tours->size(), 1u);
        std::vector<uint64_t> expected(n);
        // With start 5 and n 7, for example, the expected order is 5, 6, 0, 1, 2, 3, 4.
        for (uint64_t k = 0; k < n; ++k) expected[k] = (start + k) % n;
        EXPECT_EQ(tours->front().order(), expected);
    }
    // Every walk of the ring has the same edges: one tour survives.
    auto many = candidate_walk_seeds(m, inst.graph, 2 * n, 5);
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->size(), 1u);
    // Asking for zero walks yields an empty list rather than an error.
    EXPECT_TRUE(candidate_walk_seeds(m, inst.graph, 0, 5)->empty());
}

TEST(CandidateWalk, DrawsOnlyForRealChoicesAndFallsBackToTheNearest) {
    // 0 -> 1 (single free candidate: no draw), 1 -> {2, 3} (one draw); the
    // other lists lead back to 0, so later steps take the nearest unvisited
    // node, ties to the lower index.
    const Metric m = unit_line(5);
    const Instance inst = graph_with_lists(m, {{1}, {2, 3}, {0}, {0}, {0}}, 2);
    int checked = 0;
    for (uint64_t seed = 1; seed < 400 && checked < 12; ++seed) {
        XorShift64Star probe(seed);
        // The first draw fixes the start, and seeds that do not start at node 0 are skipped.
        if (probe.next_below(5) != 0) continue;  // walks from node 0 only
        // The next two raw outputs are taken modulo 2. If the walk drew at node 0's forced step,
        // node 1's choice would come from the third output instead of the second.
        const uint64_t second = probe.next_u64() % 2;
        const uint64_t third = probe.next_u64() % 2;
        if (second == third) continue;  // a draw at the single step would show
        ++checked;
        SCOPED_TRACE(seed);
        auto tours = candidate_walk_seeds(m, inst.graph, 1, seed);
        ASSERT_TRUE(tours.has_value());
        const std::vector<uint64_t> expected =
            second == 0 ? std::vector<uint64_t>{0, 1, 2, 3, 4}   // 2, then nearest 3, 4
                        : std::vector<uint64_t>{0, 1, 3, 2, 4};  // 3, then 2 (tie with 4), 4
        EXPECT_EQ(tours->front().order(), expected);
    }
    // At least three seeds below 400 must pass both filters, so the loop cannot pass without
    // checking anything.
    EXPECT_GE(checked, 3);
}

TEST(CandidateWalk, SeedZeroActsAsTheGoldenWord) {
    XorShift64Star rng(3);
    std::vector<Point2d> p(60);
    for (auto& q : p) {
        q = {static_cast<double>(rng.next_below(1000)), static_cast<double>(rng.next_below(1000))};
    }
    const Metric m = Metric::euclidean_2d(p, 1).value();
    CandidateArtifact a;
    a.dimension = 60;
    const Instance inst =
        CandidateGraph::build(m, a, CandidateGraphConfig{5, 8, 8, 5000, true}).value();
    // Seed 0 must yield exactly the same tours as the constant seed on the next line, walk for
    // walk and in the same order.
    auto zero = candidate_walk_seeds(m, inst.graph, 12, 0);
    auto golden = candidate_walk_seeds(m, inst.graph, 12, 0x9E3779B97F4A7C15ULL);
    ASSERT_TRUE(zero.has_value());
    ASSERT_TRUE(golden.has_value());
    ASSERT_EQ(zero->size(), golden->size());
    for (size_t k = 0; k < zero->size(); ++k) EXPECT_EQ((*zero)[k].order(), (*golden)[k].order());

    // Sorted by cost, then hash; one tour per edge set; all valid.
    ASSERT_GT(zero->size(), 1u);
    for (size_t k = 0; k < zero->size(); ++k) {
        EXPECT_TRUE((*zero)[k].check_caches(m).has_value());
        if (k == 0) continue;
        const Tour& x = (*zero)[k - 1];
        const Tour& y = (*zero)[k];
        // Neighbouring tours must rise strictly in cost, or tie in cost with a strictly rising
        // hash. Equal edge sets should have been merged.
        EXPECT_TRUE(x.cost() < y.cost() || (x.cost() == y.cost() && x.edge_hash() < y.edge_hash()));
    }
    // A single walk is returned as it is.
    auto one = candidate_walk_seeds(m, inst.graph, 1, 77);
    ASSERT_TRUE(one.has_value());
    // A single walk still comes back as a one-element list.
    EXPECT_EQ(one->size(), 1u);
}

// The walk by its definition, without the squared-length shortcut.
std::vector<uint64_t> reference_walk(const Metric& m, const CandidateGraph& g, uint64_t w,
                                     XorShift64Star& rng) {
    const uint64_t n = m.dimension();
    std::vector<bool> seen(n);
    // One draw per walk fixes the start. Walk w (w below n) starts at (w + r) mod n; with n 5, r 3
    // and w 4 that is node 2.
    const uint64_t r = rng.next_below(n);
    std::vector<uint64_t> order{w < n ? (w + r) % n : r};
    seen[order[0]] = true;
    while (order.size() < n) {
        std::vector<uint64_t> free;
        const auto list = g.list(order.back());
        // Only the first wide_width entries of a list count, and at most eight unvisited ones are
        // gathered.
        for (uint64_t k = 0; k < std::min<uint64_t>(list.size(), g.wide_width); ++k) {
            if (!seen[list[k].neighbour] && free.size() < 8) free.push_back(list[k].neighbour);
        }
        uint64_t next = n;
        if (free.size() == 1) {
            next = free[0];
        } else if (free.size() > 1) {
            next = free[rng.next_below(free.size())];
        } else {
            // The full scan keeps the first node with the strictly smallest distance, so ties go
            // to the lowest index.
            for (uint64_t j = 0; j < n; ++j) {
                if (!seen[j] &&
                    (next == n || m.distance(order.back(), j) < m.distance(order.back(), next))) {
                    next = j;
                }
            }
        }
        seen[next] = true;
        order.push_back(next);
    }
    return order;
}

TEST(CandidateWalk, DeadEndsTakeTheNearestNodeExactly) {
    XorShift64Star rng(8);
    std::vector<Point2d> p(150);
    for (auto& q : p) {
        // 150 points on a 15 by 15 grid force repeated points and many equal distances.
        q = {static_cast<double>(rng.next_below(15)), static_cast<double>(rng.next_below(15))};
    }
    // Scale 1000 keeps fractional lengths apart that scale 1 rounds to the same cost, so the tie
    // pattern differs between the two passes.
    for (const int64_t scale : {1, 1000}) {
        SCOPED_TRACE(scale);
        const Metric m = Metric::euclidean_2d(p, scale).value();
        CandidateArtifact a;
        a.dimension = 150;
        const Instance inst =
            CandidateGraph::build(m, a, CandidateGraphConfig{1, 2, 2, 5000, false}).value();
        auto tour = candidate_walk_seeds(m, inst.graph, 1, 12345);
        ASSERT_TRUE(tour.has_value());
        XorShift64Star ref_rng(12345);
        // Walk index 0 with the same seed reproduces the start that the single walk draws.
        EXPECT_EQ(tour->front().order(), reference_walk(m, inst.graph, 0, ref_rng));
    }
}

// Random instances whose candidate lists run out early, so most steps fall
// back to the nearest unvisited node: points in 2-D and 3-D (spread, on a
// small integer grid with repeated points and equal distances, and in tight
// clusters) and matrices with many equal weights.
TEST(CandidateWalk, NearestFallbackMatchesTheFullScanOnRandomInstances) {
    struct Case {
        std::string_view name;
        int axes;  // 0: matrix
        uint64_t n;
        uint64_t grid;  // coordinates drawn below this; 0: spread doubles
        int64_t scale;
        uint64_t fill;  // nearest-neighbour candidates per node
    };
    const Case cases[] = {
        {"2d spread", 2, 2000, 0, 1000, 1},   {"2d grid ties", 2, 400, 12, 1, 2},
        {"2d grid scaled", 2, 300, 20, 7, 1}, {"2d duplicates", 2, 200, 3, 1000, 3},
        {"3d spread", 3, 1500, 0, 1000, 1},   {"3d grid ties", 3, 300, 5, 1, 2},
        {"matrix ties", 0, 120, 6, 1, 1},     {"matrix spread", 0, 200, 1000000, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed is derived from the case, so each case gets its own fixed points.
        XorShift64Star rng(c.n * 31 + c.grid);
        auto draw = [&]() {
            // On a grid, coordinates are integers below grid. Otherwise each coordinate is one of
            // 40 cells 10 apart, plus an offset below 1.
            if (c.grid != 0) return static_cast<double>(rng.next_below(c.grid));
            // Clusters: a coarse cell plus a small offset.
            return static_cast<double>(rng.next_below(40)) * 10.0 +
                   static_cast<double>(rng.next_below(1000000)) * 1e-6;
        };
        Metric m;
        if (c.axes == 2) {
            std::vector<Point2d> p(c.n);
            for (auto& q : p) q = {draw(), draw()};
            m = Metric::euclidean_2d(std::move(p), c.scale).value();
        } else if (c.axes == 3) {
            std::vector<Point3d> p(c.n);
            for (auto& q : p) q = {draw(), draw(), draw()};
            m = Metric::euclidean_3d(std::move(p), c.scale).value();
        } else {
            // The matrix is symmetric with a zero diagonal, and its weights lie below grid. With
            // grid 6 most costs tie, and some off-diagonal costs are zero.
            std::vector<int64_t> w(c.n * c.n, 0);
            for (uint64_t i = 0; i < c.n; ++i) {
                for (uint64_t j = i + 1; j < c.n; ++j) {
                    w[i * c.n + j] = w[j * c.n + i] = static_cast<int64_t>(rng.next_below(c.grid));
                }
            }
            m = Metric::explicit_matrix(c.n, std::move(w), 1).value();
        }
        CandidateArtifact a;
        a.dimension = c.n;
        const Instance inst =
            CandidateGraph::build(m, a, CandidateGraphConfig{1, c.fill, c.fill, 5000, false})
                .value();
        for (const uint64_t seed : {3ull, 77ull}) {
            SCOPED_TRACE(seed);
            auto tour = candidate_walk_seeds(m, inst.graph, 1, seed);
            ASSERT_TRUE(tour.has_value());
            XorShift64Star ref_rng(seed);
            EXPECT_EQ(tour->front().order(), reference_walk(m, inst.graph, 0, ref_rng));
        }
        // Several walks of one call share the index: each starts afresh.
        auto many = candidate_walk_seeds(m, inst.graph, 3, 5);
        ASSERT_TRUE(many.has_value());
        XorShift64Star ref_rng(5);
        std::vector<std::vector<uint64_t>> expected;
        for (uint64_t w = 0; w < 3; ++w)
            expected.push_back(reference_walk(m, inst.graph, w, ref_rng));
        for (const Tour& t : *many) {
            EXPECT_NE(std::find(expected.begin(), expected.end(), t.order()), expected.end());
        }
    }
}

TEST(SeedTours, ToursWithOneEdgeSetSurviveOnce) {
    std::vector<int64_t> w;
    for (int64_t i = 0; i < 5; ++i) {
        // Costs are 10 times the index gap, so the identity tour costs 10 * 4 + 40 = 80.
        for (int64_t j = 0; j < 5; ++j) w.push_back(10 * (i > j ? i - j : j - i));
    }
    const Metric metric = Metric::explicit_matrix(5, w, 1).value();
    auto tour = [&](std::vector<uint64_t> order) {
        return Tour::from_order(std::move(order), metric).value();
    };
    std::vector<Tour> tours = {
        tour({0, 2, 1, 3, 4}),  // 100
        tour({0, 1, 2, 3, 4}),  // 80
        tour({2, 3, 4, 0, 1}),  // the same edges rotated
        tour({4, 3, 2, 1, 0}),  // and reversed
        tour({0, 1, 3, 2, 4}),  // 100, another edge set
    };
    // Three of the five tours share the identity's edge set. Deduplication keeps one per set and
    // orders the survivors by cost, then by hash.
    dedup_seed_tours(tours);
    ASSERT_EQ(tours.size(), 3u);
    EXPECT_EQ(tours[0].order(), (std::vector<uint64_t>{0, 1, 2, 3, 4}));  // first of its set
    EXPECT_EQ(tours[1].cost(), 100);
    EXPECT_EQ(tours[2].cost(), 100);
    // The two cost-100 tours have different edges, so only their hashes order them.
    EXPECT_LT(tours[1].edge_hash(), tours[2].edge_hash());
}

}  // namespace
}  // namespace quelmar
