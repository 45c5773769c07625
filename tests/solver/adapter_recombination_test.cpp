/*
 * Tests edge-union recombination of two parent tours, and the feature vector of a tour. EdgeUnion
 * counts how many parents use each edge. Its walk builds a child from a start node by stepping to
 * the unvisited neighbour with the most parents, then the shortest distance, then a tie key that
 * rotates with the attempt number. recombine_edge_union runs 3 * max(limit, 1) such walks, each
 * taking one draw from the xorshift state for its start, and appends the cheapest distinct
 * children as beam states carrying a move record. reference_children restates that process
 * literally, so that random parents can be compared child by child along with the final random
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "adapter/edge_union.h"
#include "adapter_fixture.h"
#include "util/rng.h"

namespace quelmar {
namespace {

using kolvane::BeamState;
using kolvane::RecombineContext;
using testing::context_for;
using testing::identity_order;
using testing::make_instance;
using testing::matrix_metric;
using testing::nearest_instance;
using testing::points_metric;
using testing::tour_of;

// Advances a copy of a xorshift state, so tests can check how many draws a call consumed.
uint64_t advanced(uint64_t state, uint64_t steps) {
    for (uint64_t k = 0; k < steps; ++k) xorshift_advance(state);
    return state;
}

// The score is the negated tour cost. The signature hashes are fixed markers that can be
// recognised in the move record, and kick_size 3 reappears there as kick_level.
RecombineContext recombine_context(const Tour& current, uint64_t limit) {
    RecombineContext rc;
    rc.current_score = -current.cost();
    rc.current_tour_hash = current.edge_hash();
    rc.current_signature_hash = 0xC0FFEE;
    rc.partner_signature_hash = 0xBEEF;
    rc.partner_score = -1;
    rc.candidate_limit = limit;
    rc.kick_size = 3;
    return rc;
}

// Six nodes, every distance 10 except d(0, 1) = 1; parents that share the
// edges 0-5, 5-4, 4-3 and 2-1 and differ elsewhere.
class EdgeUnionWalkTest : public ::testing::Test {
 protected:
    // All six candidate lists are empty, so the walks here rely on the union edges and the full
    // scan.
    EdgeUnionWalkTest()
        : instance_(make_instance(metric(), std::vector<std::vector<testing::CandidateSpec>>(6))) {}

    static Metric metric() {
        // Only the pair 0-1 differs in length from the rest, so other steps are decided by parent
        // counts and the tie key.
        std::vector<int64_t> w(36, 10);
        for (int i = 0; i < 6; ++i) w[i * 6 + i] = 0;
        w[0 * 6 + 1] = w[1 * 6 + 0] = 1;
        return matrix_metric(6, w);
    }

    Instance instance_;
};

TEST_F(EdgeUnionWalkTest, CountsParentsPerEdge) {
    const EdgeUnion u(tour_of({0, 1, 2, 3, 4, 5}, instance_.metric),
                      tour_of({0, 2, 1, 3, 4, 5}, instance_.metric));
    const auto links = u.links(0);
    // Node 0's neighbours are 1 and 5 in the first parent and 2 and 5 in the second, so 5 counts
    // two parents and 1 and 2 count one each; they come out in node order here.
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0].node, 1u);
    EXPECT_EQ(links[0].parents, 1);
    EXPECT_EQ(links[1].node, 2u);
    EXPECT_EQ(links[1].parents, 1);
    EXPECT_EQ(links[2].node, 5u);
    EXPECT_EQ(links[2].parents, 2);
}

TEST_F(EdgeUnionWalkTest, SharedEdgesWinThenTheTieKeyRotatesWithTheAttempt) {
    const EdgeUnion u(tour_of({0, 1, 2, 3, 4, 5}, instance_.metric),
                      tour_of({0, 2, 1, 3, 4, 5}, instance_.metric));
    // From 0 the shared edge to 5 beats the edge of length 1 to node 1. At 3
    // the free nodes 1 and 2 tie on parents and distance: the tie key
    // (attempt + x) mod 6 picks 1 for attempt 0 and 2 for attempt 4.
    EXPECT_EQ(u.walk(instance_, 0, 0), (std::vector<uint64_t>{0, 5, 4, 3, 1, 2}));
    EXPECT_EQ(u.walk(instance_, 0, 4), (std::vector<uint64_t>{0, 5, 4, 3, 2, 1}));
}

// The walk as literally described: a fresh ordered union map per attempt and
// the full option list sorted by its key.
struct ReferenceCounts {
    uint64_t candidate_steps = 0;
    uint64_t scan_steps = 0;
};

// Each attempt draws its start, rebuilds the union and walks greedily. When every union neighbour
// is visited, the walk tries the first wide_width candidates with a parent count of 0, then every
// unvisited node. Children are stable-sorted by (cost, edge hash), consecutive equal hashes are
// dropped, and at most max(limit, 1) are kept.
std::vector<Tour> reference_children(const Instance& instance, const Tour& current,
                                     const Tour& partner, uint64_t candidate_limit, uint64_t& rng,
                                     ReferenceCounts& counts) {
    const Metric& m = instance.metric;
    const uint64_t n = m.dimension();
    // A limit of 0 counts as 1, so it still makes three attempts and may keep one child.
    const uint64_t limit = std::max<uint64_t>(candidate_limit, 1);
    std::vector<Tour> children;
    for (uint64_t a = 0; a < 3 * limit; ++a) {
        // For n <= 1 the start is 0 and no value is drawn.
        const uint64_t s = n > 1 ? (a + xorshift_next(rng) % n) % n : 0;
        std::map<uint64_t, std::map<uint64_t, int>> uni;
        for (const Tour* t : {&current, &partner}) {
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t p = t->node_at(i), q = t->node_at((i + 1) % n);
                // Each edge is counted from both ends, so uni[c] lists every neighbour of c; an
                // edge shared by both parents reaches 2.
                uni[p][q] += 1;
                uni[q][p] += 1;
            }
        }
        std::set<uint64_t> visited{s};
        std::vector<uint64_t> order{s};
        while (order.size() < n) {
            const uint64_t c = order.back();
            // (-parents, distance, tie key, node): the smallest wins.
            std::vector<std::tuple<int, int64_t, uint64_t, uint64_t>> options;
            for (const auto& [x, count] : uni[c]) {
                if (!visited.count(x))
                    options.emplace_back(-count, m.distance(c, x), (a + x) % n, x);
            }
            // Candidate fallback: every candidate counts zero parents and keeps its listed
            // distance.
            if (options.empty()) {
                const auto list = instance.graph.list(c);
                for (size_t k = 0; k < std::min<uint64_t>(list.size(), instance.graph.wide_width);
                     ++k) {
                    const uint64_t x = list[k].neighbour;
                    if (!visited.count(x)) {
                        options.emplace_back(0, list[k].distance, (a + x) % n, x);
                    }
                }
                // Counted only when a candidate was still unvisited.
                if (!options.empty()) ++counts.candidate_steps;
            }
            // Scan fallback: it always finds a node while fewer than n are placed.
            if (options.empty()) {
                for (uint64_t x = 0; x < n; ++x) {
                    if (!visited.count(x))
                        options.emplace_back(0, m.distance(c, x), (a + x) % n, x);
                }
                ++counts.scan_steps;
            }
            // Tuples compare element by element: negated parents first, so more parents win, then
            // distance, the tie key and finally the node number.
            const uint64_t next = std::get<3>(*std::min_element(options.begin(), options.end()));
            visited.insert(next);
            order.push_back(next);
        }
        children.push_back(tour_of(order, m));
    }
    // Tours with the same edges have equal cost and hash, so after the sort they sit next to each
    // other. That lets the next loop drop duplicates by checking only the last kept child.
    std::stable_sort(children.begin(), children.end(), [](const Tour& x, const Tour& y) {
        return std::make_tuple(x.cost(), x.edge_hash()) < std::make_tuple(y.cost(), y.edge_hash());
    });
    std::vector<Tour> kept;
    for (const Tour& t : children) {
        if (kept.empty() || kept.back().edge_hash() != t.edge_hash()) kept.push_back(t);
    }
    if (kept.size() > limit) kept.resize(limit);
    return kept;
}

// Random points: `side` > 0 gives integer coordinates below side (many
// equal distances), 0 gives spread fractional ones; clustered puts them
// around a few centres, as in drilling instances.
std::vector<Point2d> random_points(std::mt19937_64& gen, uint64_t n, uint64_t side,
                                   bool clustered) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point2d> centres;
    // Four centres are drawn even when not clustered, so the generator advances the same way in
    // both cases.
    for (int c = 0; c < 4; ++c) centres.push_back({unit(gen) * 1e4, unit(gen) * 1e4});
    std::vector<Point2d> points;
    for (uint64_t i = 0; i < n; ++i) {
        Point2d p =
            side > 0 ? Point2d{static_cast<double>(gen() % side), static_cast<double>(gen() % side)}
                     : Point2d{unit(gen) * 1e4, unit(gen) * 1e4};
        if (clustered) {
            const Point2d& c = centres[gen() % centres.size()];
            // With side 200 a clustered point lies within 4 units of its centre on each axis;
            // fractional points spread up to 200.
            p = {c.x + p.x / 50, c.y + p.y / 50};
        }
        points.push_back(p);
    }
    return points;
}

TEST(RecombineEdgeUnion, MatchesTheLiteralWalkOnRandomParents) {
    std::mt19937_64 gen(20261214);
    ReferenceCounts counts;
    for (int round = 0; round < 170; ++round) {
        SCOPED_TRACE(round);
        // The last rounds are large enough for a deep point tree.
        const uint64_t n = round < 150 ? 5 + gen() % 26 : 100 + gen() % 200;
        const std::vector<Point2d> points =
            random_points(gen, n, round % 2 == 0 ? 200 : 0, round % 3 == 0);
        // With only two candidates per node, walks can run out of candidates too, which is what
        // the scan fallback needs.
        const ProblemContext context = context_for(nearest_instance(points_metric(points), 2));
        std::vector<uint64_t> a = identity_order(n), b = identity_order(n);
        std::shuffle(a.begin(), a.end(), gen);
        std::shuffle(b.begin(), b.end(), gen);
        const Tour current = tour_of(a, context.metric());
        const Tour partner = tour_of(b, context.metric());
        // Limits 0 to 4, so the zero case is covered.
        const uint64_t limit = gen() % 5;
        const uint64_t seed = gen();

        uint64_t rng = seed;
        std::vector<BeamState> out;
        context.recombine_edge_union(current, partner, recombine_context(current, limit), out, rng);
        uint64_t ref_rng = seed;
        const std::vector<Tour> expected =
            reference_children(*context.instance, current, partner, limit, ref_rng, counts);
        // The adapter must consume exactly as many draws as the reference.
        EXPECT_EQ(rng, ref_rng);
        ASSERT_EQ(out.size(), expected.size());
        for (size_t k = 0; k < out.size(); ++k) {
            EXPECT_EQ(out[k].tour.order(), expected[k].order());
        }
    }
    // The loop reached both fallbacks.
    EXPECT_GT(counts.candidate_steps, 0u);
    EXPECT_GT(counts.scan_steps, 0u);
}

class RecombineTest : public ::testing::Test {
 protected:
    RecombineTest()
        : context_(context_for(nearest_instance(points_metric({{0, 0},
                                                               {40, 5},
                                                               {12, 30},
                                                               {55, 40},
                                                               {8, 70},
                                                               {60, 80},
                                                               {30, 55},
                                                               {80, 10},
                                                               {90, 60},
                                                               {25, 15}}),
                                                3))) {}

    ProblemContext context_;
};

// With equal parents every union edge counts two parents, so each walk retraces the parent from
// its start, and all three attempts collapse to one child.
TEST_F(RecombineTest, EqualParentsGiveOneStateWithItsRecord) {
    const Tour parent = tour_of({0, 9, 1, 7, 3, 8, 5, 6, 4, 2}, context_.metric());
    const RecombineContext rc = recombine_context(parent, 1);
    std::vector<BeamState> out(1);  // appended to, never cleared
    uint64_t rng = 77;
    context_.recombine_edge_union(parent, parent, rc, out, rng);
    // One draw per attempt, and limit 1 makes three attempts.
    EXPECT_EQ(rng, advanced(77, 3));
    ASSERT_EQ(out.size(), 2u);
    const BeamState& state = out[1];
    EXPECT_EQ(state.tour.edge_hash(), parent.edge_hash());
    EXPECT_EQ(state.tour.cost(), parent.cost());
    EXPECT_EQ(state.origin_signature, 0xC0FFEEu);
    // origin_signature comes from the current signature hash, and parent_tour_hash from the
    // current tour.
    EXPECT_EQ(state.parent_tour_hash, parent.edge_hash());
    EXPECT_FALSE(state.trace.has_value());
    EXPECT_TRUE(state.events.empty());
    ASSERT_TRUE(state.move_record.has_value());
    kolvane::MoveRecord expected;
    expected.first_parent = 0xC0FFEE;
    expected.second_parent = 0xBEEF;
    // parent_score is rc.current_score. move_score is the child's negated cost, equal to it here
    // because the child is the parent, and kick_level is rc.kick_size.
    expected.parent_score = -parent.cost();
    expected.move_score = -parent.cost();
    expected.kick_level = 3;
    expected.candidate_index = 0;
    expected.move_key = kolvane::MoveKey{kolvane::kMoveRecombine, 0x3101};
    expected.operator_key = kolvane::OperatorKey{kolvane::OperatorKind::Recombine, 0};
    EXPECT_EQ(*state.move_record, expected);
    EXPECT_EQ(state.move_record->move_key.param, 0x3101);
}

TEST_F(RecombineTest, LimitGivesThreeAttemptsPerChildAndDistinctCheapestChildren) {
    const Tour current = tour_of({0, 9, 1, 7, 3, 8, 5, 6, 4, 2}, context_.metric());
    const Tour partner = tour_of({0, 2, 4, 5, 6, 3, 8, 7, 1, 9}, context_.metric());
    struct Case {
        uint64_t limit, attempts, max_states;
    };
    // Attempts are 3 * max(limit, 1), and at most max(limit, 1) states are kept.
    for (const Case& tc : {Case{0, 3, 1}, Case{1, 3, 1}, Case{2, 6, 2}, Case{4, 12, 4}}) {
        SCOPED_TRACE(tc.limit);
        std::vector<BeamState> out;
        uint64_t rng = 5;
        context_.recombine_edge_union(current, partner, recombine_context(current, tc.limit), out,
                                      rng);
        EXPECT_EQ(rng, advanced(5, tc.attempts));
        ASSERT_GE(out.size(), 1u);
        EXPECT_LE(out.size(), tc.max_states);
        for (size_t k = 1; k < out.size(); ++k) {
            const Tour& x = out[k - 1].tour;
            const Tour& y = out[k].tour;
            // Strictly rising (cost, hash) pairs also mean that no two children share all their
            // edges.
            EXPECT_TRUE(x.cost() < y.cost() ||
                        (x.cost() == y.cost() && x.edge_hash() < y.edge_hash()));
        }
        for (const BeamState& s : out) {
            // Each child's cached data must pass its own check against the metric.
            EXPECT_TRUE(s.tour.check_caches(context_.metric()).has_value());
        }
    }
}

TEST_F(RecombineTest, GoldenChildren) {
    const Tour current = tour_of({0, 9, 1, 7, 3, 8, 5, 6, 4, 2}, context_.metric());
    const Tour partner = tour_of({0, 4, 8, 2, 6, 1, 5, 9, 3, 7}, context_.metric());
    std::vector<BeamState> out;
    uint64_t rng = 0x1234567;
    // Limit 3 makes nine attempts and keeps the three cheapest distinct children. Each child's
    // order begins at its own start node, so equal cycles can appear rotated.
    context_.recombine_edge_union(current, partner, recombine_context(current, 3), out, rng);
    std::vector<std::vector<uint64_t>> orders;
    for (const BeamState& s : out) orders.push_back(s.tour.order());
    const std::vector<std::vector<uint64_t>> golden = {
        {0, 9, 1, 7, 3, 8, 5, 6, 4, 2},  // the current parent again, 340
        {4, 6, 2, 0, 9, 1, 7, 3, 8, 5},  // 345
        {1, 9, 0, 2, 6, 4, 8, 5, 3, 7},  // 375
    };
    EXPECT_EQ(orders, golden);
    EXPECT_EQ(out[0].tour.cost(), 340);
    EXPECT_EQ(out[1].tour.cost(), 345);
    EXPECT_EQ(out[2].tour.cost(), 375);
}

// Appends four values: the given tour value, the longest edge, the sum of the four longest edges,
// and a dimension. With only three edges the sum is 5 + 4 + 3 = 12.
TEST(TourFeatures, ValueLongestEdgeTopFourSumDimension) {
    // d(0,1) = 5, d(1,2) = 4, d(2,0) = 3.
    const ProblemContext context =
        context_for(make_instance(matrix_metric(3, {0, 5, 3, 5, 0, 4, 3, 4, 0}),
                                  std::vector<std::vector<testing::CandidateSpec>>(3)));
    std::vector<int64_t> out = {-1};  // appended to
    context.tour_features(tour_of({0, 1, 2}, context.metric()), 12, out);
    EXPECT_EQ(out, (std::vector<int64_t>{-1, 12, 5, 12, 3}));

    std::vector<int64_t> empty;
    context.tour_features(Tour(), 7, empty);
    // The empty Tour still reports 3, so the last value is the metric's dimension, not the tour's.
    EXPECT_EQ(empty, (std::vector<int64_t>{7, 0, 0, 3}));
}

TEST(TourFeatures, SumsOnlyTheFourLongestEdges) {
    const ProblemContext context = context_for(nearest_instance(
        points_metric({{0, 0}, {10, 0}, {30, 0}, {60, 0}, {100, 0}, {100, 50}}), 2));
    // Edges 10, 20, 30, 40, 50 and the closing hypot(100, 50) = 112.
    std::vector<int64_t> out;
    context.tour_features(tour_of(identity_order(6), context.metric()), 262, out);
    // The value passed in, 262, is the sum of all six edges, and the top four add to 232.
    EXPECT_EQ(out, (std::vector<int64_t>{262, 112, 112 + 50 + 40 + 30, 6}));
}

}  // namespace
}  // namespace quelmar
