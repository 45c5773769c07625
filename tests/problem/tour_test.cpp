/*
 * Tests Tour, a node order with cached cost, edge hash and position map, built only from valid
 * permutations. Copies share their arrays until a move or a cache write gives one its own. Each
 * move must either update every cache exactly or report false and leave the tour unchanged. A
 * failing move or set_order changes nothing at all. TourTestAccess corrupts caches directly so
 * that check_caches can be tested. Random tests check the moves against plain order models and a
 * tour rebuilt from scratch, and also cover the longest-edge list, edge distance and common-edge
 * sets.
 */
#include "tour/tour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <numeric>
#include <string_view>
#include <thread>

#include "util/rng.h"

namespace quelmar {

// Reaches into a tour to break its caches on purpose.
struct TourTestAccess {
    // These members reach private state and depend on TourTestAccess being a friend of Tour.
    static void set_cost(Tour& t, int64_t c) { t.cost_ = c; }
    static void set_hash(Tour& t, uint64_t h) { t.hash_ = h; }
    static void swap_positions(Tour& t, uint64_t a, uint64_t b) {
        // own_positions gives this tour its own position array, so the swap never reaches copies
        // made earlier.
        auto& p = t.own_positions();
        std::swap(p[a], p[b]);
    }
};

namespace {

std::vector<uint64_t> iota_order(uint64_t n) {
    std::vector<uint64_t> o(n);
    std::iota(o.begin(), o.end(), 0);
    return o;
}

// Points on a small grid: many equal distances, so tie rules matter.
Metric grid_metric(uint64_t n, uint64_t seed = 7) {
    // A 20 by 20 grid gives many repeated distances.
    XorShift64Star rng(seed);
    std::vector<Point2d> p(n);
    for (auto& q : p) {
        q.x = static_cast<double>(rng.next_below(20));
        q.y = static_cast<double>(rng.next_below(20));
    }
    return Metric::euclidean_2d(std::move(p), 1).value();
}

Metric random_matrix(uint64_t n, uint64_t seed) {
    XorShift64Star rng(seed);
    std::vector<int64_t> w(n * n, 0);
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t j = i + 1; j < n; ++j) {
            // Weights are symmetric below 1000 with a zero diagonal, and zero off-diagonal weights
            // can occur.
            w[i * n + j] = w[j * n + i] = static_cast<int64_t>(rng.next_below(1000));
        }
    }
    return Metric::explicit_matrix(n, std::move(w), 1).value();
}

Tour make_tour(std::vector<uint64_t> order, const Metric& m) {
    auto t = Tour::from_order(std::move(order), m);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return std::move(t).value();
}

TEST(Tour, HashAndCostIgnoreRotationAndDirection) {
    const Metric m = grid_metric(3);
    const Tour a = make_tour({2, 0, 1}, m);
    const Tour b = make_tour({0, 1, 2}, m);
    const Tour c = make_tour({1, 0, 2}, m);
    EXPECT_EQ(a.cost(), b.cost());
    EXPECT_EQ(a.cost(), c.cost());
    EXPECT_EQ(a.edge_hash(), b.edge_hash());
    EXPECT_EQ(a.edge_hash(), c.edge_hash());
    // In order {2, 0, 1}, node 0 sits at position 1, node 1 at position 2 and node 2 at position
    // 0.
    EXPECT_EQ(a.positions(), (std::vector<uint64_t>{1, 2, 0}));

    // The empty order and a default Tour both give this fixed hash.
    EXPECT_EQ(tour_edge_hash({}), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(Tour().edge_hash(), 0x6E789E6AA1B965F4ULL);
    EXPECT_EQ(Tour().cost(), 0);
    const std::vector<uint64_t> one{5};
    // The hash is splitmix64 of the length xor the constant, xored with splitmix64 of every edge
    // key. A single node contributes its self-edge (5, 5).
    EXPECT_EQ(tour_edge_hash(one),
              splitmix64(1 ^ 0x9E3779B97F4A7C15ULL) ^ splitmix64(edge_key(5, 5)));
    const std::vector<uint64_t> two{3, 9};
    // With two nodes, the edges 3-9 and 9-3 have the same key, so their terms cancel and only the
    // length term is left.
    EXPECT_EQ(tour_edge_hash(two), splitmix64(2 ^ 0x9E3779B97F4A7C15ULL));
    EXPECT_EQ(edge_key(3, 9), edge_key(9, 3));
    // An edge key puts the smaller node in the high 32 bits and the larger in the low bits, which
    // makes it independent of direction.
    EXPECT_EQ(edge_key(3, 9), 9 ^ (uint64_t{3} << 32));
}

TEST(Tour, ConstructionErrors) {
    const Metric m = grid_metric(3);
    struct Case {
        std::vector<uint64_t> order;
        std::string message;
    };
    const Case cases[] = {
        {{0, 1, 1}, "invalid TSP tour: node 1 appears more than once"},
        {{0, 5, 1}, "invalid TSP tour: node 5 is outside 0..3"},
        {{0, 1}, "invalid TSP tour: tour contains 2 nodes but instance dimension is 3"},
        {{1, 1, 7}, "invalid TSP tour: node 1 appears more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto t = Tour::from_order(c.order, m);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error().message(), c.message);
    }
    // An empty order is a valid permutation of dimension 0.
    EXPECT_TRUE(validate_permutation({}, 0).has_value());
    const std::vector<uint64_t> short_order{0, 1};
    // tour_cost reports its errors with its own wording, separate from the construction messages.
    EXPECT_EQ(tour_cost(m, short_order).error().message(),
              "invalid TSP tour: tour length 2 does not match dimension 3");
    const std::vector<uint64_t> bad{0, 1, 4};
    EXPECT_EQ(tour_cost(m, bad).error().message(), "invalid TSP tour: node id outside 0..3");

    // Two edges of 2^60 - 1 and one more overflow nothing; a matrix of three
    // near-limit edges overflows 63 bits only with more nodes: use 9.
    const int64_t big = MAX_SAFE_COST;
    // Every off-diagonal edge gets MAX_SAFE_COST, and the nine edges of the tour sum beyond the
    // signed 64-bit range, so construction fails as an invalid tour.
    std::vector<int64_t> w(81, big);
    for (size_t i = 0; i < 9; ++i) w[i * 9 + i] = 0;
    const Metric huge = Metric::explicit_matrix(9, std::move(w), 1).value();
    auto t = Tour::from_order(iota_order(9), huge);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), TspErrorKind::InvalidTour);
}

TEST(Tour, SetOrderIsAllOrNothing) {
    const Metric m = grid_metric(6);
    Tour t = make_tour({0, 1, 2, 3, 4, 5}, m);
    const Tour before = t;
    // The repeated node 4 makes set_order fail, and all four caches must keep their old values.
    auto r = t.set_order({0, 1, 2, 3, 4, 4}, m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(t.order(), before.order());
    EXPECT_EQ(t.positions(), before.positions());
    EXPECT_EQ(t.cost(), before.cost());
    EXPECT_EQ(t.edge_hash(), before.edge_hash());
    ASSERT_TRUE(t.set_order({5, 4, 3, 2, 1, 0}, m).has_value());
    EXPECT_EQ(t.position_of(5), 0u);
    EXPECT_EQ(t.next(5), 4u);
    // In the reversed order, node 5 sits first, so its predecessor wraps around to node 0 at the
    // end.
    EXPECT_EQ(t.prev(5), 0u);
    EXPECT_EQ(before.order(), iota_order(6));  // the copy never sees the change
}

TEST(Tour, CheckCachesReportsEachBrokenCache) {
    const Metric m = grid_metric(5);
    const Tour good = make_tour({4, 2, 0, 1, 3}, m);
    EXPECT_TRUE(good.check_caches(m).has_value());

    Tour cost = good;
    TourTestAccess::set_cost(cost, good.cost() + 1);
    EXPECT_EQ(cost.check_caches(m).error().message(),
              "invalid TSP tour: cached cost " + std::to_string(good.cost() + 1) +
                  " differs from exact cost " + std::to_string(good.cost()));
    Tour hash = good;
    TourTestAccess::set_hash(hash, good.edge_hash() ^ 1);
    EXPECT_EQ(hash.check_caches(m).error().message(),
              "invalid TSP tour: cached edge hash is inconsistent");
    Tour pos = good;
    TourTestAccess::swap_positions(pos, 0, 1);
    EXPECT_EQ(pos.check_caches(m).error().message(),
              "invalid TSP tour: position map is inconsistent with tour order");
    EXPECT_TRUE(good.check_caches(m).has_value());  // copies were written, not the original
    EXPECT_EQ(good.check_caches(grid_metric(6)).error().message(),
              "invalid TSP tour: tour contains 5 nodes but instance dimension is 6");
}

TEST(TourMoves, TwoOptGuardsOnFourNodes) {
    const Metric m = grid_metric(4);
    struct Case {
        uint64_t i, j;
        bool proper;
    };
    // On 4 nodes, only (0,2) and (1,3), in either argument order, pick two edges with no shared
    // node. Adjacent pairs, (0,3), equal indices and out-of-range indices are all rejected.
    const Case cases[] = {{0, 2, true},  {2, 0, true},  {1, 3, true},  {0, 1, false},
                          {1, 2, false}, {0, 3, false}, {2, 2, false}, {0, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.i << "," << c.j);
        Tour t = make_tour(iota_order(4), m);
        EXPECT_EQ(t.two_opt_delta(c.i, c.j, m).has_value(), c.proper);
        // apply_two_opt returns false, not an error, whenever two_opt_delta has no value.
        EXPECT_EQ(t.apply_two_opt(c.i, c.j, m).value(), c.proper);
    }
    Tour three = make_tour(iota_order(3), grid_metric(3));
    // A 3-node tour has no pair of edges without a shared node, so no 2-opt is possible.
    EXPECT_FALSE(three.two_opt_delta(0, 2, grid_metric(3)).has_value());
}

TEST(TourMoves, TwoOptTwiceRestoresTheTour) {
    const Metric m = grid_metric(9);
    Tour t = make_tour(iota_order(9), m);
    const Tour start = t;
    const int64_t delta = t.two_opt_delta(1, 8, m).value();
    // Arguments in either order reverse positions lo+1..hi, here 2..8, and the cost changes by the
    // delta computed for (1,8).
    ASSERT_TRUE(t.apply_two_opt(8, 1, m).value());
    EXPECT_EQ(t.order(), (std::vector<uint64_t>{0, 1, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(t.cost(), start.cost() + delta);
    ASSERT_TRUE(t.apply_two_opt(1, 8, m).value());
    EXPECT_EQ(t.order(), start.order());
    EXPECT_EQ(t.cost(), start.cost());
    EXPECT_EQ(t.edge_hash(), start.edge_hash());
}

TEST(TourMoves, OrderRebuildingMovesPinned) {
    struct Case {
        const char* name;
        uint64_t n;
        int kind;  // 0 relocate, 1 exchange, 2 reinsert
        std::array<uint64_t, 4> args;
        bool applied;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        {"relocate forward", 8, 0, {2, 2, 6, 0}, true, {0, 1, 4, 5, 2, 3, 6, 7}},
        {"relocate backward", 8, 0, {5, 2, 1, 0}, true, {0, 5, 6, 1, 2, 3, 4, 7}},
        {"relocate to the end", 8, 0, {1, 2, 8, 0}, true, {0, 3, 4, 5, 6, 7, 1, 2}},
        {"relocate target == start", 8, 0, {2, 2, 2, 0}, false, {}},
        {"relocate target == start+len", 8, 0, {2, 2, 4, 0}, false, {}},
        {"relocate target inside", 8, 0, {2, 3, 3, 0}, false, {}},
        {"relocate len 0", 8, 0, {2, 0, 6, 0}, false, {}},
        {"relocate len n-1", 8, 0, {0, 7, 8, 0}, false, {}},
        {"relocate past the end", 8, 0, {6, 3, 1, 0}, false, {}},
        {"relocate target > n", 8, 0, {1, 2, 9, 0}, false, {}},
        {"relocate head to n", 8, 0, {0, 2, 8, 0}, false, {}},
        {"relocate tail to 0", 8, 0, {6, 2, 0, 0}, false, {}},
        {"exchange", 8, 1, {0, 2, 4, 6}, true, {0, 3, 4, 1, 2, 5, 6, 7}},
        {"exchange on 7 nodes", 7, 1, {0, 2, 4, 6}, false, {}},
        {"exchange p3 == n-1", 8, 1, {0, 2, 4, 7}, false, {}},
        {"exchange adjacent cuts", 9, 1, {0, 1, 4, 6}, false, {}},
        {"reinsert 0", 6, 2, {0, 2, 4, 0}, true, {0, 3, 4, 1, 2, 5}},
        {"reinsert 1", 6, 2, {0, 2, 4, 1}, true, {0, 4, 3, 1, 2, 5}},
        {"reinsert 2", 6, 2, {0, 2, 4, 2}, true, {0, 3, 4, 2, 1, 5}},
        {"reinsert 3", 6, 2, {0, 2, 4, 3}, true, {0, 4, 3, 2, 1, 5}},
        {"reinsert 6 acts as 2", 6, 2, {0, 2, 4, 6}, true, {0, 3, 4, 2, 1, 5}},
        {"reinsert on 5 nodes", 5, 2, {0, 2, 4, 0}, false, {}},
        {"reinsert d == n-1", 6, 2, {0, 2, 5, 0}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Metric m = grid_metric(c.n);
        Tour t = make_tour(iota_order(c.n), m);
        const Tour copy = t;
        // The result starts as false, and each case's kind overwrites it.
        Result<bool, TspError> r = false;
        if (c.kind == 0) r = t.relocate_segment(c.args[0], c.args[1], c.args[2], m);
        if (c.kind == 1) r = t.exchange_segments(c.args, m);
        if (c.kind == 2) r = t.reinsert_blocks({c.args[0], c.args[1], c.args[2]}, c.args[3], m);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r.value(), c.applied);
        EXPECT_EQ(t.order(), c.applied ? c.expected : iota_order(c.n));
        EXPECT_EQ(copy.order(), iota_order(c.n));
        // Applied or not, the caches must still match the order.
        EXPECT_TRUE(t.check_caches(m).has_value());
    }
}

// A straightforward model of the relocation, to cross-check random cases.
std::vector<uint64_t> model_relocate(std::vector<uint64_t> o, uint64_t start, uint64_t len,
                                     uint64_t target) {
    std::vector<uint64_t> seg(o.begin() + static_cast<long>(start),
                              o.begin() + static_cast<long>(start + len));
    o.erase(o.begin() + static_cast<long>(start), o.begin() + static_cast<long>(start + len));
    // The target indexes the old order, so removing the segment shifts it left by len. With start
    // 2, length 2 and target 6, the segment is inserted at 4.
    const uint64_t at = target > start ? target - len : target;
    o.insert(o.begin() + static_cast<long>(at), seg.begin(), seg.end());
    return o;
}

// The literal orders of the two other rebuilding moves.
std::vector<uint64_t> model_exchange(const std::vector<uint64_t>& o,
                                     const std::array<uint64_t, 4>& p) {
    const auto part = [&](uint64_t from, uint64_t to) {  // o[from..to)
        return std::vector<uint64_t>(o.begin() + static_cast<long>(from),
                                     o.begin() + static_cast<long>(to));
    };
    std::vector<uint64_t> out;
    // The pieces are the prefix through p0, then (p1, p2], then (p0, p1], then the rest. For {0,
    // 2, 4, 6} on 8 nodes that gives 0, 3, 4, 1, 2, 5, 6, 7.
    for (const auto& piece : {part(0, p[0] + 1), part(p[1] + 1, p[2] + 1), part(p[0] + 1, p[1] + 1),
                              part(p[2] + 1, o.size())}) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

std::vector<uint64_t> model_reinsert(const std::vector<uint64_t>& o,
                                     const std::array<uint64_t, 3>& q, uint64_t variant) {
    std::vector<uint64_t> x(o.begin() + static_cast<long>(q[1] + 1),
                            o.begin() + static_cast<long>(q[2] + 1));
    std::vector<uint64_t> y(o.begin() + static_cast<long>(q[0] + 1),
                            o.begin() + static_cast<long>(q[1] + 1));
    // Bit 0 of variant reverses block x and bit 1 reverses block y, so variant 6 acts as 2.
    if (variant & 1) std::reverse(x.begin(), x.end());
    if (variant & 2) std::reverse(y.begin(), y.end());
    std::vector<uint64_t> out(o.begin(), o.begin() + static_cast<long>(q[0] + 1));
    out.insert(out.end(), x.begin(), x.end());
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), o.begin() + static_cast<long>(q[2] + 1), o.end());
    return out;
}

TEST(TourMoves, RandomMovesKeepEveryCacheExact) {
    XorShift64Star rng(20261214);
    const uint64_t sizes[] = {4, 5, 6, 8, 9, 13, 31, 64};
    uint64_t applied_by_kind[4] = {0, 0, 0, 0};
    for (const uint64_t n : sizes) {
        for (int metric_kind = 0; metric_kind < 2; ++metric_kind) {
            const Metric m = metric_kind == 0 ? grid_metric(n, n) : random_matrix(n, n + 99);
            std::vector<uint64_t> order = iota_order(n);
            // A Fisher-Yates shuffle gives a random start order.
            for (uint64_t k = n - 1; k > 0; --k) std::swap(order[k], order[rng.next_below(k + 1)]);
            Tour t = make_tour(order, m);
            for (int step = 0; step < 600; ++step) {
                // Listed before the copy: the copy shares the list too.
                const std::vector<TourEdge> longest = t.longest_edges(m, 6);
                const Tour before = t;  // shares the arrays: moves must copy first
                const int kind = static_cast<int>(rng.next_below(4));
                // Positions up to n + 1 make out-of-range arguments occur as well.
                const auto pos = [&] { return rng.next_below(n + 2); };
                bool applied = false;
                std::vector<uint64_t> expected;
                if (kind == 0) {
                    const uint64_t i = pos(), j = pos();
                    const auto delta = t.two_opt_delta(i, j, m);
                    applied = t.apply_two_opt(i, j, m).value();
                    ASSERT_EQ(applied, delta.has_value());
                    if (applied) {
                        ASSERT_EQ(t.cost(), before.cost() + *delta);
                        expected = before.order();
                        const uint64_t lo = std::min(i, j), hi = std::max(i, j);
                        // The model of 2-opt reverses positions lo+1..hi of the old order.
                        std::reverse(expected.begin() + static_cast<long>(lo + 1),
                                     expected.begin() + static_cast<long>(hi + 1));
                    }
                } else if (kind == 1) {
                    const uint64_t start = pos(), len = rng.next_below(n), target = pos();
                    applied = t.relocate_segment(start, len, target, m).value();
                    if (applied) expected = model_relocate(before.order(), start, len, target);
                } else if (kind == 2) {
                    std::array<uint64_t, 4> p{pos(), pos(), pos(), pos()};
                    std::sort(p.begin(), p.end());
                    applied = t.exchange_segments(p, m).value();
                    if (applied) expected = model_exchange(before.order(), p);
                } else {
                    std::array<uint64_t, 3> p{pos(), pos(), pos()};
                    std::sort(p.begin(), p.end());
                    const uint64_t variant = rng.next_below(8);
                    applied = t.reinsert_blocks(p, variant, m).value();
                    if (applied) expected = model_reinsert(before.order(), p, variant);
                }
                if (!applied) {
                    ASSERT_EQ(t.order(), before.order());
                    ASSERT_EQ(t.cost(), before.cost());
                    ASSERT_EQ(t.edge_hash(), before.edge_hash());
                    continue;
                }
                ++applied_by_kind[kind];
                if (!expected.empty()) {
                    ASSERT_EQ(t.order(), expected);
                }
                // An applied move must change the order; a move with no effect should have
                // reported false.
                ASSERT_NE(t.order(), before.order());
                const auto check = t.check_caches(m);
                ASSERT_TRUE(check.has_value()) << check.error().message();
                // The copy taken before the move must still be consistent, which shows the move
                // copied the shared arrays first.
                ASSERT_TRUE(before.check_caches(m).has_value());
                const Tour rebuilt = make_tour(t.order(), m);
                ASSERT_EQ(rebuilt.cost(), t.cost());
                ASSERT_EQ(rebuilt.edge_hash(), t.edge_hash());
                // The moved tour lists its own edges; its copy keeps the old list.
                ASSERT_EQ(t.longest_edges(m, 6), rebuilt.longest_edges(m, 6));
                // The copy keeps the list cached before the move, and its 4-edge prefix must still
                // match.
                ASSERT_EQ(before.longest_edges(m, 4),
                          std::vector<TourEdge>(longest.begin(), longest.begin() + 4));
            }
        }
    }
    for (const uint64_t c : applied_by_kind) {
        // Across 16 runs of 600 steps, every move kind must apply more than 200 times.
        EXPECT_GT(c, 200u);
    }
}

TEST(TourMoves, RebuildingMovesFailOnACostOverflowAndKeepTheTour) {
    // Every edge costs 2^60 but (0, 1), which costs 0: the identity tour
    // costs 7 * 2^60, and each move below trades (0, 1) for a full edge.
    const uint64_t n = 8;
    std::vector<int64_t> w(n * n, MAX_SAFE_COST);
    for (uint64_t i = 0; i < n; ++i) w[i * n + i] = 0;
    // Entries (0,1) and (1,0) are zero. Every move below replaces that edge with a full-cost one,
    // so the new cost leaves the signed 64-bit range.
    w[1] = w[n] = 0;
    const Metric m = Metric::explicit_matrix(n, std::move(w), 1).value();
    struct Case {
        std::string_view name;
        std::function<Result<bool, TspError>(Tour&)> move;
    };
    const Case cases[] = {
        {"relocate", [&](Tour& t) { return t.relocate_segment(1, 2, 5, m); }},
        {"exchange",
         [&](Tour& t) {
             return t.exchange_segments({0, 2, 4, 6}, m);
         }},
        {"reinsert",
         [&](Tour& t) {
             return t.reinsert_blocks({0, 2, 4}, 1, m);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tour t = make_tour(iota_order(n), m);
        const Tour before = t;
        const auto r = c.move(t);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "invalid TSP tour: tour cost overflows the signed 64-bit range");
        EXPECT_EQ(t.order(), before.order());
        EXPECT_EQ(t.positions(), before.positions());
        EXPECT_EQ(t.cost(), before.cost());
        EXPECT_EQ(t.edge_hash(), before.edge_hash());
    }
}

TEST(TourMeasures, LongestEdgesOrderAndPartialSelection) {
    // Unit square plus a far point: ties of equal cost ordered by low, high.
    const Metric m = Metric::euclidean_2d({{0, 0}, {0, 1}, {1, 1}, {1, 0}, {10, 0}}, 1).value();
    const Tour t = make_tour({0, 1, 2, 3, 4}, m);
    const auto all = t.longest_edges(m, 100);
    // The tour's edges cost 10, 9, 1, 1 and 1. They are listed by falling cost, with the three
    // unit edges ordered by (low, high).
    const std::vector<TourEdge> expected{{10, 0, 4}, {9, 3, 4}, {1, 0, 1}, {1, 1, 2}, {1, 2, 3}};
    EXPECT_EQ(all, expected);
    EXPECT_TRUE(t.longest_edges(m, 0).empty());
    EXPECT_EQ(t.longest_edges(m, 4), std::vector<TourEdge>(expected.begin(), expected.begin() + 4));
    const Metric one = Metric::explicit_matrix(1, {0}, 1).value();
    const Tour single = make_tour({0}, one);
    // A single-node tour lists its self-edge with cost 0.
    EXPECT_EQ(single.longest_edges(one, 3), (std::vector<TourEdge>{{0, 0, 0}}));

    // Partial selection (with its squared-length filter) gives the full
    // sort's prefix, on tie-heavy grids at several scales, in 3-D and for a
    // matrix.
    XorShift64Star rng(5);
    std::vector<Point2d> grid(200);
    std::vector<Point3d> cube(200);
    for (uint64_t i = 0; i < 200; ++i) {
        grid[i] = {static_cast<double>(rng.next_below(9)), static_cast<double>(rng.next_below(9))};
        // Scaling x by 0.1 mixes fractional and integer components, which gives many near ties at
        // scale 1000.
        cube[i] = {static_cast<double>(rng.next_below(5)) * 0.1,
                   static_cast<double>(rng.next_below(5)), static_cast<double>(rng.next_below(5))};
    }
    const Metric metrics[] = {Metric::euclidean_2d(grid, 1).value(),
                              Metric::euclidean_2d(grid, 3).value(),
                              Metric::euclidean_3d(cube, 1000).value(), random_matrix(200, 4)};
    std::vector<uint64_t> order = iota_order(200);
    for (uint64_t k = 199; k > 0; --k) std::swap(order[k], order[rng.next_below(k + 1)]);
    for (const Metric& g : metrics) {
        const auto full = make_tour(order, g).longest_edges(g, 1000);
        ASSERT_EQ(full.size(), 200u);
        ASSERT_TRUE(std::is_sorted(full.begin(), full.end(), [](const auto& x, const auto& y) {
            return x.cost != y.cost ? x.cost > y.cost
                                    : std::pair(x.low, x.high) < std::pair(y.low, y.high);
        }));
        for (const uint64_t limit : {1u, 2u, 7u, 50u, 199u}) {
            SCOPED_TRACE(limit);
            // Selected on a fresh tour, then taken from the list it keeps.
            const Tour big = make_tour(order, g);
            const std::vector<TourEdge> prefix(full.begin(),
                                               full.begin() + static_cast<std::ptrdiff_t>(limit));
            EXPECT_EQ(big.longest_edges(g, limit), prefix);
            (void)big.longest_edges(g, 1000);
            EXPECT_EQ(big.longest_edges(g, limit), prefix);
        }
    }
}

TEST(TourMeasures, EdgeDistanceAndCommonEdges) {
    const Metric m = grid_metric(8);
    const Tour a = make_tour({0, 1, 2, 3, 4, 5, 6, 7}, m);
    const Tour rotated = make_tour({3, 4, 5, 6, 7, 0, 1, 2}, m);
    const Tour reversed = make_tour({7, 6, 5, 4, 3, 2, 1, 0}, m);
    const Tour disjoint = make_tour({0, 2, 4, 6, 1, 7, 5, 3}, m);
    const Tour one_swap = make_tour({0, 1, 3, 2, 4, 5, 6, 7}, m);
    EXPECT_EQ(Tour::edge_distance(a, a), 0u);
    EXPECT_EQ(Tour::edge_distance(a, rotated), 0u);
    EXPECT_EQ(Tour::edge_distance(a, reversed), 0u);
    // edge_distance counts the first tour's edges that are missing from the second. Rotation and
    // reversal keep every edge.
    EXPECT_EQ(Tour::edge_distance(a, disjoint), 8u);
    // Swapping nodes 2 and 3 removes edges 1-2 and 3-4 from the first tour.
    EXPECT_EQ(Tour::edge_distance(a, one_swap), 2u);
    EXPECT_EQ(Tour::edge_distance(Tour(), a), 0u);
    // An empty first tour has no edges to miss, while against an empty second tour all 8 edges are
    // missing.
    EXPECT_EQ(Tour::edge_distance(a, Tour()), 8u);

    CommonEdges common;
    // An empty tour is not counted and leaves the set as it was.
    update_common_edges(common, Tour());
    EXPECT_EQ(common.tours, 0u);
    update_common_edges(common, a);
    EXPECT_EQ(common.tours, 1u);
    EXPECT_EQ(common.edges.size(), 8u);
    EXPECT_TRUE(std::is_sorted(common.edges.begin(), common.edges.end()));
    // This overload takes the tour first. It intersects the set with one_swap's edges, which
    // leaves 6 of the 8 and adds one to the count.
    update_common_edges(one_swap, common);
    EXPECT_EQ(common.tours, 2u);
    EXPECT_EQ(common.edges.size(), 6u);
    EXPECT_TRUE(common.contains(edge_key(2, 3)));
    EXPECT_FALSE(common.contains(edge_key(1, 2)));
}

TEST(Tour, CopiesAreIndependentAcrossThreads) {
    const Metric m = grid_metric(50);
    const Tour shared = make_tour(iota_order(50), m);
    std::vector<std::thread> threads;
    std::vector<int64_t> costs(4);
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            // Each thread works on its own copy, which shares arrays with the original until the
            // first move.
            Tour mine = shared;
            // Every thread lists the shared tour's edges, through its copy.
            const bool listed = mine.longest_edges(m, 3 + static_cast<uint64_t>(w)).size() ==
                                3 + static_cast<uint64_t>(w);
            // Some of these moves are rejected, so their results are ignored, and j never passes
            // 47.
            for (uint64_t k = 1; k < 40; ++k) (void)mine.apply_two_opt(k, k + 5 + w, m);
            const bool relisted =
                mine.longest_edges(m, 8) == make_tour(mine.order(), m).longest_edges(m, 8);
            costs[static_cast<size_t>(w)] =
                listed && relisted && mine.check_caches(m).has_value() ? mine.cost() : -1;
        });
    }
    for (auto& th : threads) th.join();
    for (const int64_t c : costs) {
        EXPECT_GE(c, 0);
    }
    // The shared original must come through every thread's moves with its order, caches and edge
    // list untouched.
    EXPECT_EQ(shared.order(), iota_order(50));
    EXPECT_TRUE(shared.check_caches(m).has_value());
    EXPECT_EQ(shared.longest_edges(m, 6), make_tour(iota_order(50), m).longest_edges(m, 6));
}

}  // namespace
}  // namespace quelmar
