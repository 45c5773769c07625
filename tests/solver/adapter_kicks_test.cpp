/*
 * Tests the context's kick operators by replaying the xorshift generator in the test. Each test
 * predicts the draws an operator takes from a seed, builds the expected tour with public tour
 * operations, and compares the order, trace items and final generator state. ring_context gives
 * small instances whose consecutive indices sit next to each other on a circle. replay_kick
 * rebuilds a whole kick from the public operators and a band table, so kick must match it draw for
 * draw. The golden cases pin exact outcomes for fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "adapter_fixture.h"
#include "util/rng.h"

namespace quelmar {
namespace {

using kolvane::KickOutcome;
using kolvane::LocalSearchKind;
using kolvane::TraceItem;
using testing::context_for;
using testing::identity_order;
using testing::nearest_instance;
using testing::points_metric;
using testing::tour_of;

// n points on a circle of radius 1000, in tour order.
ProblemContext ring_context(uint64_t n) {
    std::vector<Point2d> points;
    for (uint64_t i = 0; i < n; ++i) {
        const double angle = 6.283185307179586 * static_cast<double>(i) / static_cast<double>(n);
        // Coordinates are rounded so the metric sees integer points. Neighbouring indices stay
        // adjacent on the circle.
        points.push_back({std::round(1000 * std::cos(angle)), std::round(1000 * std::sin(angle))});
    }
    // Each node gets its 4 nearest nodes as candidates.
    return context_for(nearest_instance(points_metric(points), 4));
}

// The trace entry one applied kick is expected to produce. Both endpoint keys are set, the second
// key is their edge key, and the move key is the kick kind with 0.
TraceItem kick_item(uint64_t a, uint64_t b) {
    TraceItem item;
    item.base_key = a;
    item.first_key = b;
    item.second_key = edge_key(a, b);
    item.move_key = kolvane::MoveKey{kolvane::kMoveKick, 0};
    return item;
}

// Returns the state after `steps` generator steps. Tests compare it with an operator's final rng
// to count the draws it spent.
uint64_t advanced(uint64_t state, uint64_t steps) {
    for (uint64_t k = 0; k < steps; ++k) xorshift_advance(state);
    return state;
}

// On 8 nodes p0 = 0 without a draw; only p1 = 2 and p2 = 4 leave room for p3.
TEST(KickDoubleBridge, EightNodesApplyOnlyOnTheNarrowDraws) {
    const ProblemContext context = ring_context(8);
    int applied_count = 0, refused = 0;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        uint64_t probe = seed;
        // These mirror the operator's own draws from a copy of the seed. Only first = 0 and second
        // = 0 leave room for the move.
        const uint64_t first = xorshift_next(probe) % 2;   // p1 = 2 + first
        const uint64_t second = xorshift_next(probe) % 2;  // p2 = 4 + second, drawn if p1 = 2
        const bool expect_applied = first == 0 && second == 0;

        Tour tour = tour_of(identity_order(8), context.metric());
        std::vector<TraceItem> items;
        uint64_t rng = seed;
        const bool applied = context.kick_double_bridge(tour, rng, items);
        EXPECT_EQ(applied, expect_applied);
        // If first is 1, the operator refuses after one draw. Otherwise it takes two, even when
        // second = 1 then refuses.
        EXPECT_EQ(rng, advanced(seed, first == 0 ? 2 : 1));  // refused draws are spent
        if (applied) {
            ++applied_count;
            // The applied bridge swaps the blocks 1..2 and 3..4. Its trace names the first and
            // third cut nodes, 0 and 4.
            EXPECT_EQ(tour.order(), (std::vector<uint64_t>{0, 3, 4, 1, 2, 5, 6, 7}));
            EXPECT_EQ(items, std::vector<TraceItem>{kick_item(0, 4)});
            EXPECT_TRUE(tour.check_caches(context.metric()).has_value());
        } else {
            ++refused;
            EXPECT_EQ(tour.order(), identity_order(8));
            EXPECT_TRUE(items.empty());
        }
    }
    // Over 200 seeds, both the applied branch and the refused branch must occur.
    EXPECT_GT(applied_count, 0);
    EXPECT_GT(refused, 0);
}

// Each case runs an operator one node below the size it needs. Finding rng still at 12345 shows
// the refusal came before any draw.
TEST(KickOperators, SmallToursRefuseWithoutDrawing) {
    struct Case {
        std::string_view name;
        uint64_t n;
        bool (ProblemContext::*op)(Tour&, uint64_t&, std::vector<TraceItem>&) const;
    };
    const Case cases[] = {
        {"double bridge needs 8 nodes", 7, &ProblemContext::kick_double_bridge},
        {"segment move needs 6 nodes", 5, &ProblemContext::kick_segment_move},
        {"relocation needs 4 nodes", 3, &ProblemContext::kick_random_relocation},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ProblemContext context = ring_context(tc.n);
        Tour tour = tour_of(identity_order(tc.n), context.metric());
        std::vector<TraceItem> items;
        uint64_t rng = 12345;
        // The parentheses are needed to call through a pointer to member function.
        EXPECT_FALSE((context.*tc.op)(tour, rng, items));
        EXPECT_EQ(rng, 12345u);
        EXPECT_TRUE(items.empty());
    }
}

// The variant comes from the raw generator state after one extra step.
TEST(KickSegmentMove, DrawsThreeCutsThenTheVariantFromTheRawState) {
    const ProblemContext context = ring_context(10);
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(seed);
        uint64_t probe = seed;
        std::array<uint64_t, 3> q{};
        bool accepted = false;
        // Rejection sampling of the cuts. Three values in 0..8 are sorted and accepted only if
        // each gap exceeds one, so {1,3,7} passes and {1,2,7} is redrawn, for up to 32 tries.
        for (int t = 0; t < 32 && !accepted; ++t) {
            for (auto& v : q) v = xorshift_next(probe) % 9;
            std::sort(q.begin(), q.end());
            accepted = q[0] + 1 < q[1] && q[1] + 1 < q[2];
        }
        // Every seed used here must produce valid cuts within the 32 tries.
        ASSERT_TRUE(accepted);
        // The variant is the raw state after one more step, taken mod 4, rather than a next-style
        // draw.
        const uint64_t variant = xorshift_advance(probe) % 4;
        Tour expected = tour_of(identity_order(10), context.metric());
        ASSERT_TRUE(expected.reinsert_blocks(q, variant, context.metric()).value());

        Tour tour = tour_of(identity_order(10), context.metric());
        std::vector<TraceItem> items;
        uint64_t rng = seed;
        ASSERT_TRUE(context.kick_segment_move(tour, rng, items));
        // Finding rng equal to probe shows the kick spent exactly the cut draws plus the variant
        // step.
        EXPECT_EQ(rng, probe);
        EXPECT_EQ(tour.order(), expected.order());
        // The single trace item runs from the first cut to the last.
        EXPECT_EQ(items, std::vector<TraceItem>{kick_item(q[0], q[2])});
    }
}

TEST(Kick, NothingAppliesOnThreeNodes) {
    const ProblemContext context = ring_context(3);
    for (const uint64_t strength : {0u, 1u, 5u}) {
        SCOPED_TRACE(strength);
        // Strength 0 still runs one pass.
        const uint64_t passes = std::max<uint64_t>(strength, 1);
        const Tour tour = tour_of({2, 0, 1}, context.metric());
        uint64_t rng = 99;
        const KickOutcome out = context.kick(tour, strength, rng, 0, LocalSearchKind::Kick);
        EXPECT_EQ(out.applied, 0u);
        EXPECT_EQ(out.failed_passes, passes);
        EXPECT_FALSE(out.trace.has_value());
        EXPECT_EQ(out.tour.order(), tour.order());
        // Each pass: the band draw, then 16 fallback tries of two draws.
        EXPECT_EQ(rng, advanced(99, passes * 33));
    }
}

// Replays a kick from the percent bands as a table, with the public
// operators and the random 2-opt fallback.
KickOutcome replay_kick(const ProblemContext& context, Tour tour, uint64_t strength, uint64_t& rng,
                        std::array<uint64_t, 3> bands) {
    KickOutcome out;
    std::vector<TraceItem> items;
    for (uint64_t pass = 0; pass < std::max<uint64_t>(strength, 1); ++pass) {
        // The band draw falls in 0..99 and picks the operator below.
        const uint64_t r = xorshift_next(rng) % 100;
        uint64_t moves = 0;
        // With the strong table, r = 20 picks the double bridge, r = 50 relocation, r = 70 the
        // segment move, and r = 90 both the double bridge and the segment move. That last case can
        // apply two moves in one pass.
        if (r < bands[0]) {
            moves += context.kick_double_bridge(tour, rng, items);
        } else if (r < bands[1]) {
            moves += context.kick_random_relocation(tour, rng, items);
        } else if (r < bands[2]) {
            moves += context.kick_segment_move(tour, rng, items);
        } else {
            moves += context.kick_double_bridge(tour, rng, items);
            moves += context.kick_segment_move(tour, rng, items);
        }
        // The fallback runs only when the band's operators applied nothing. It makes up to 16
        // random 2-opt tries of two draws each, and lo/hi order the positions.
        for (int t = 0; moves == 0 && t < 16; ++t) {
            const uint64_t i = xorshift_next(rng) % tour.size();
            const uint64_t j = xorshift_next(rng) % tour.size();
            const uint64_t lo = std::min(i, j), hi = std::max(i, j);
            // The endpoint nodes are read before the move, because apply_two_opt changes which
            // nodes sit at those positions.
            const uint64_t a = tour.node_at(lo), b = tour.node_at(hi);
            if (tour.apply_two_opt(lo, hi, context.metric()).value()) {
                items.push_back(kick_item(a, b));
                moves = 1;
            }
        }
        // A pass fails only when both its operators and all 16 fallback tries apply nothing.
        if (moves == 0) ++out.failed_passes;
        out.applied += moves;
    }
    // A trace exists only when some move was applied. Its first two fields stay empty.
    if (!items.empty()) out.trace = kolvane::PendingTrace{std::nullopt, std::nullopt, items};
    out.tour = tour;
    return out;
}

TEST(Kick, PassesFollowTheBandsOfStrengthStagnationAndPhase) {
    constexpr std::array<uint64_t, 3> kStrong = {35, 65, 85};
    constexpr std::array<uint64_t, 3> kMedium = {25, 55, 80};
    constexpr std::array<uint64_t, 3> kWeak = {15, 40, 75};
    struct Case {
        std::string_view name;
        uint64_t n, strength, stagnation;
        LocalSearchKind phase;
        std::array<uint64_t, 3> bands;
    };
    // Kick phase or strength 3 and above selects strong. Strength 2 selects medium, as does
    // strength 1 with stagnation 4. Strength 1 or 0 without stagnation outside the kick phase
    // selects weak.
    const Case cases[] = {
        {"kick phase is strong even at strength 1", 12, 1, 0, LocalSearchKind::Kick, kStrong},
        {"strength 3 is strong", 12, 3, 0, LocalSearchKind::Scout, kStrong},
        {"strength 2 is medium", 12, 2, 0, LocalSearchKind::Scout, kMedium},
        {"stagnation makes strength 1 medium", 12, 1, 4, LocalSearchKind::Scout, kMedium},
        {"construction kick at strength 1 is weak", 12, 1, 0, LocalSearchKind::Scout, kWeak},
        {"strength 0 is one weak pass", 12, 0, 0, LocalSearchKind::Intensify, kWeak},
        {"seven nodes fall back from the double bridge", 7, 4, 0, LocalSearchKind::Kick, kStrong},
        {"four nodes", 4, 3, 1, LocalSearchKind::Scout, kStrong},
        {"large ring", 40, 5, 0, LocalSearchKind::Kick, kStrong},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ProblemContext context = ring_context(tc.n);
        const Tour start = tour_of(identity_order(tc.n), context.metric());
        for (uint64_t seed = 1; seed <= 60; ++seed) {
            SCOPED_TRACE(seed);
            uint64_t rng = seed * 0x9E3779B97F4A7C15ULL;
            // Both generators start from the same state, so comparing them at the end exposes any
            // difference in how many draws were used.
            uint64_t replay_rng = rng;
            const KickOutcome out = context.kick(start, tc.strength, rng, tc.stagnation, tc.phase);
            const KickOutcome expected =
                replay_kick(context, start, tc.strength, replay_rng, tc.bands);
            EXPECT_EQ(rng, replay_rng);
            EXPECT_EQ(out.tour.order(), expected.tour.order());
            EXPECT_EQ(out.tour.cost(), expected.tour.cost());
            EXPECT_EQ(out.applied, expected.applied);
            EXPECT_EQ(out.failed_passes, expected.failed_passes);
            // Comparing traces checks the items in order as well as their count.
            EXPECT_EQ(out.trace, expected.trace);
            EXPECT_TRUE(out.tour.check_caches(context.metric()).has_value());
        }
    }
}

// Pinned outcomes: any change in how draws are consumed shows up here.
TEST(Kick, GoldenOutcomes) {
    struct Case {
        std::string_view name;
        uint64_t n, strength, stagnation;
        LocalSearchKind phase;
        uint64_t seed;
        std::vector<uint64_t> order;
        // rng_after pins the generator state after the kick, so a change in draw use fails the
        // test even when the tour still matches.
        uint64_t applied, failed_passes, trace_items, rng_after;
    };
    const Case cases[] = {
        {"strong double bridge",
         12,
         1,
         0,
         LocalSearchKind::Kick,
         42,
         {0, 6, 7, 8, 1, 2, 3, 4, 5, 9, 10, 11},
         1,
         0,
         1,
         0x405A97A0A712F12BULL},
        {"three strong passes",
         12,
         3,
         2,
         LocalSearchKind::Scout,
         7,
         {0, 4, 2, 5, 6, 1, 8, 9, 3, 7, 10, 11},
         3,
         0,
         3,
         0x41BF303524837AB8ULL},
        {"two medium passes",
         16,
         2,
         0,
         LocalSearchKind::Scout,
         2024,
         {0, 1, 3, 10, 9, 14, 13, 12, 6, 11, 2, 5, 4, 8, 7, 15},
         4,
         0,
         4,
         0xF338918E3B650BEFULL},
        {"weak pass on nine nodes",
         9,
         1,
         0,
         LocalSearchKind::Scout,
         5,
         {0, 3, 6, 7, 2, 1, 5, 4, 8},
         2,
         0,
         2,
         0xC0823F27367D43A2ULL},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ProblemContext context = ring_context(tc.n);
        uint64_t rng = tc.seed;
        const KickOutcome out = context.kick(tour_of(identity_order(tc.n), context.metric()),
                                             tc.strength, rng, tc.stagnation, tc.phase);
        EXPECT_EQ(out.tour.order(), tc.order);
        EXPECT_EQ(out.applied, tc.applied);
        EXPECT_EQ(out.failed_passes, tc.failed_passes);
        // A kick with no trace counts as zero items. In each pinned case, trace_items equals
        // applied.
        EXPECT_EQ(out.trace ? out.trace->items.size() : 0u, tc.trace_items);
        EXPECT_EQ(rng, tc.rng_after);
    }
}

}  // namespace
}  // namespace quelmar
