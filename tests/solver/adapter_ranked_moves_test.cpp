/*
 * Tests how ranked local-search moves are scored, ordered and generated. ranked_move_score folds a
 * cost change and an optional candidate alpha into one 64-bit score. ranked_move_before orders
 * moves by that score, then by move kind, then by positions. ProblemContext::ranked_moves uses
 * both to return at most generated_move_limit two-opt or relocation moves for a tour. A fixture on
 * ten points pins golden lists and checks every listed move against the cost change the Tour
 * computes itself, while small hand-built instances pin how candidates, segment lengths and
 * improper move shapes are handled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include "adapter/ranked_moves.h"
#include "adapter_fixture.h"

namespace kolvane {
// Readable failures.
void PrintTo(const RankedMove& m, std::ostream* os) {
    *os << "{" << m.score << ", ";
    // Each move prints as {score, kind and positions}, so a failed comparison of move lists can be
    // read; gtest finds this overload by argument-dependent lookup only because it is declared in
    // the namespace of RankedMove, and any alternative that is neither two-opt nor relocation
    // prints as Exchange.
    if (const auto* t = std::get_if<TwoOptMove>(&m.move)) {
        *os << "TwoOpt " << t->i << " " << t->j;
    } else if (const auto* r = std::get_if<RelocateMove>(&m.move)) {
        *os << "Relocate " << r->start << " " << r->len << " " << r->target;
    } else {
        *os << "Exchange";
    }
    *os << "}";
}
}  // namespace kolvane

namespace quelmar {
namespace {

using kolvane::RankedMove;
using kolvane::RelocateMove;
using kolvane::TwoOptMove;
using testing::context_for;
using testing::identity_order;
using testing::make_instance;
using testing::nearest_instance;
using testing::points_metric;
using testing::tour_of;

// kMax and kMin are the saturation bounds of the score.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// 2^58 is the first gain whose product with 32 (2^63) no longer fits in int64_t.
constexpr int64_t k2p58 = int64_t{1} << 58;

// Score is -32 * delta plus, when alpha is present, a bonus of 1000 - max(alpha, 0) floored at 0:
// alpha 250 gives 750, and delta -31 gives 992, just under the 1000 of alpha 0, so a gain of 32 is
// the smallest that outranks the best bonus. The product saturates: -(2^58 - 1) scales to 2^63 -
// 32, -2^58 clamps to kMax with the bonus dropped, and a loss above 2^58 clamps to kMin before its
// bonus is added.
TEST(RankedMoveScore, GainTimes32PlusAlphaBonus) {
    struct Case {
        std::string_view name;
        int64_t delta;
        std::optional<int64_t> alpha;
        int64_t score;
    };
    const Case cases[] = {
        {"alpha 0 earns the full bonus", 0, 0, 1000},
        {"alpha 1000 earns nothing", 0, 1000, 0},
        {"alpha 1001 earns nothing", 0, 1001, 0},
        {"negative alpha counts as 0", 0, -5, 1000},
        {"no alpha earns nothing", 0, std::nullopt, 0},
        {"alpha 250", 0, 250, 750},
        {"gain 31 ranks below gain 0 with alpha 0", -31, std::nullopt, 992},
        {"gain 32 ranks above gain 0 with alpha 0", -32, std::nullopt, 1024},
        {"worsening moves keep a negative score", 3, 0, -96 + 1000},
        {"gain just below 2^58 is scaled", -(k2p58 - 1), std::nullopt, (k2p58 - 1) * 32},
        {"gain 2^58 saturates", -k2p58, std::nullopt, kMax},
        {"saturated score ignores the bonus", -k2p58, 0, kMax},
        {"loss of 2^58 is still scaled", k2p58, std::nullopt, kMin},
        {"larger loss saturates", k2p58 + 1, 500, kMin + 500},
        {"negating the smallest delta gives the largest gain", kMin, std::nullopt, kMax},
    };
    // SCOPED_TRACE tags each failure with its case name.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(ranked_move_score(tc.delta, tc.alpha), tc.score);
    }
}

// At equal score a two-opt move precedes a relocation whatever its positions, and two-opt moves
// compare i then j ascending, so {1, 4} precedes {1, 5}, which precedes {2, 3}. The relation is
// strict, so a move is never before itself.
TEST(RankedMoveOrder, ScoreThenTagThenPositions) {
    const RankedMove two_opt_late{5, TwoOptMove{2, 3}};
    const RankedMove two_opt_early{5, TwoOptMove{1, 5}};
    const RankedMove two_opt_earlier{5, TwoOptMove{1, 4}};
    const RankedMove relocate{5, RelocateMove{0, 1, 2}};
    const RankedMove better{6, RelocateMove{9, 9, 9}};
    EXPECT_TRUE(ranked_move_before(better, two_opt_earlier));
    EXPECT_TRUE(ranked_move_before(two_opt_late, relocate));
    EXPECT_TRUE(ranked_move_before(two_opt_early, two_opt_late));
    EXPECT_TRUE(ranked_move_before(two_opt_earlier, two_opt_early));
    EXPECT_FALSE(ranked_move_before(relocate, relocate));
}

// Ten points and a poor tour through them; each node's four nearest
// neighbours are its candidates (alpha 0, 10, 20, 30).
class RankedMovesTest : public ::testing::Test {
 protected:
    // The three limits are set after the context is built. The golden lists below depend on them:
    // guidance width 3, eight moves per list, and relocated segments of at most two nodes.
    RankedMovesTest()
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
                                                4))),
          tour_(tour_of({0, 3, 2, 7, 4, 1, 8, 6, 5, 9}, context_.metric())) {
        context_.guidance_width = 3;
        context_.generated_move_limit = 8;
        context_.relocate_segment_limit = 2;
    }

    // Every move is proper and scored by its exact cost change, the list is
    // strictly ordered, and there are at most K moves.
    void check_consistent(const std::vector<RankedMove>& moves) const {
        // Here generated_move_limit plays the role of K.
        EXPECT_LE(moves.size(), context_.generated_move_limit);
        const Metric& m = context_.metric();
        const uint64_t n = tour_.size();
        for (size_t k = 0; k < moves.size(); ++k) {
            if (k > 0) {
                // Requiring strict order between neighbours also rejects a move listed twice.
                EXPECT_TRUE(ranked_move_before(moves[k - 1], moves[k]));
            }
            if (const auto* t = std::get_if<TwoOptMove>(&moves[k].move)) {
                // A proper pair has i < j, is not two adjacent positions, and is not the
                // wrap-around pair (0, n - 1).
                ASSERT_LT(t->i, t->j);
                EXPECT_NE(t->j, t->i + 1);
                EXPECT_FALSE(t->i == 0 && t->j == n - 1);
                const auto delta = tour_.two_opt_delta(t->i, t->j, m);
                ASSERT_TRUE(delta.has_value());
                // Adding back the scaled cost change leaves only the alpha bonus, which must lie
                // in 0..1000.
                const int64_t bonus = moves[k].score + 32 * *delta;
                EXPECT_GE(bonus, 0);
                EXPECT_LE(bonus, 1000);
            } else {
                const auto& r = std::get<RelocateMove>(moves[k].move);
                EXPECT_LE(r.len, context_.relocate_segment_limit);
                // The relocation is applied to a copy and the real cost change is measured. Both
                // the outer result and its inner flag must report success, and the score must
                // equal -32 times that change with no bonus.
                Tour moved = tour_;
                auto applied = moved.relocate_segment(r.start, r.len, r.target, m);
                ASSERT_TRUE(applied.has_value() && applied.value());
                EXPECT_EQ(moves[k].score, -32 * (moved.cost() - tour_.cost()));
            }
        }
    }

    // Every limit keeps the best prefix of the whole list (more than
    // `more_than` moves), for both selectors.
    void expect_limits_keep_the_best_prefix(size_t more_than, const std::vector<uint64_t>& limits) {
        for (const uint16_t selector : {kolvane::kSelectTwoOpt, kolvane::kSelectRelocate}) {
            SCOPED_TRACE(selector);
            // The limit is raised again for each selector because the inner loop leaves it at the
            // last k.
            context_.generated_move_limit = 100000;
            const std::vector<RankedMove> all = context_.ranked_moves(tour_, selector);
            check_consistent(all);
            ASSERT_GT(all.size(), more_than);
            for (const uint64_t k : limits) {
                context_.generated_move_limit = k;
                const std::vector<RankedMove> some = context_.ranked_moves(tour_, selector);
                // Each limit must yield exactly the first k moves of the unlimited list, so
                // truncation may neither change which moves are found nor reorder them.
                EXPECT_EQ(some, std::vector<RankedMove>(all.begin(), all.begin() + k));
            }
        }
    }

    ProblemContext context_;
    Tour tour_;
};

// Scores minus their bonus are multiples of 32; for example, 3432 passes check_consistent only if
// its two-opt gain times 32 leaves a bonus between 0 and 1000.
TEST_F(RankedMovesTest, GoldenTwoOptList) {
    const std::vector<RankedMove> moves = context_.ranked_moves(tour_, kolvane::kSelectTwoOpt);
    check_consistent(moves);
    const std::vector<RankedMove> golden = {
        {3432, TwoOptMove{3, 6}}, {3400, TwoOptMove{4, 8}}, {3176, TwoOptMove{0, 2}},
        {3006, TwoOptMove{2, 4}}, {2974, TwoOptMove{0, 5}}, {2888, TwoOptMove{1, 3}},
        {2856, TwoOptMove{6, 8}}, {2846, TwoOptMove{1, 8}},
    };
    EXPECT_EQ(moves, golden);
}

TEST_F(RankedMovesTest, GoldenRelocationList) {
    const std::vector<RankedMove> moves = context_.ranked_moves(tour_, kolvane::kSelectRelocate);
    check_consistent(moves);
    // Every relocation score is a multiple of 32 because relocations carry no bonus; 3456 is a
    // gain of 108.
    const std::vector<RankedMove> golden = {
        {3456, RelocateMove{3, 1, 6}}, {2976, RelocateMove{5, 2, 1}}, {2720, RelocateMove{4, 1, 8}},
        {2464, RelocateMove{4, 2, 1}}, {2432, RelocateMove{4, 1, 7}}, {2368, RelocateMove{4, 1, 2}},
        {2336, RelocateMove{3, 1, 1}}, {2272, RelocateMove{3, 1, 9}},
    };
    EXPECT_EQ(moves, golden);
    // Any selector but 2 asks for relocations.
    EXPECT_EQ(context_.ranked_moves(tour_, 7), moves);
}

TEST_F(RankedMovesTest, LimitKeepsTheBestPrefix) {
    // The fixture list has more than eight moves, so each limit really truncates it.
    expect_limits_keep_the_best_prefix(8, {1, 3, 8});
}

// The same on 300 scattered points in a random order: many moves are found
// from both ends, and the longest edges include the one closing the tour.
TEST_F(RankedMovesTest, LimitKeepsTheBestPrefixOnALargerTour) {
    std::vector<Point2d> points;
    // A fixed 64-bit linear congruential generator makes the 300 points and the tour order depend
    // only on this seed; (state >> 33) % bound takes its upper bits.
    uint64_t state = 12345;
    const auto next = [&state](uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    for (int k = 0; k < 300; ++k)
        points.push_back({static_cast<double>(next(1000)), static_cast<double>(next(1000))});
    std::vector<uint64_t> order = identity_order(300);
    // Fisher-Yates shuffle driven by the same generator.
    for (uint64_t k = order.size() - 1; k > 0; --k) std::swap(order[k], order[next(k + 1)]);
    // The fixture's instance is replaced by one with eight candidates per node. Together with
    // guidance width 40 and segments of up to three nodes, each selector yields more than 500
    // moves.
    context_ = context_for(nearest_instance(points_metric(points), 8));
    tour_ = tour_of(order, context_.metric());
    context_.guidance_width = 40;
    context_.relocate_segment_limit = 3;
    expect_limits_keep_the_best_prefix(500, {1, 7, 48});
}

// Octagon in tour order; only nodes 0 and 4 have a candidate: each other.
TEST(RankedMoves, MoveFoundFromBothEndsKeepsItsHigherScore) {
    ProblemContext context = context_for(make_instance(
        points_metric({{0, 0}, {10, 0}, {20, 5}, {25, 15}, {20, 25}, {10, 30}, {0, 25}, {-5, 15}}),
        {{{4, 900}}, {}, {}, {}, {{0, 100}}, {}, {}, {}}));
    context.guidance_width = 8;
    context.generated_move_limit = 48;
    const Tour tour = tour_of(identity_order(8), context.metric());
    const std::vector<RankedMove> moves = context.ranked_moves(tour, kolvane::kSelectTwoOpt);
    ASSERT_EQ(moves.size(), 4u);
    std::vector<TwoOptMove> found;
    for (const RankedMove& rm : moves) {
        const auto& t = std::get<TwoOptMove>(rm.move);
        found.push_back(t);
        // The bonus of 900 is 1000 minus node 4's alpha of 100, while node 0's entry with alpha
        // 900 would give only 100. Each of the four moves is therefore listed once, with the
        // larger score.
        EXPECT_EQ(rm.score, -32 * *tour.two_opt_delta(t.i, t.j, context.metric()) + 900);
    }
    // Sorting makes the comparison independent of score order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<TwoOptMove>{{0, 3}, {0, 4}, {3, 7}, {4, 7}}));
}

// Node 0's only candidate is node 1, already its tour neighbour; the list must hold that one pair,
// {1, 5}, and nothing else.
TEST(RankedMoves, TourNeighbourCandidateGivesOnlyTheProperPair) {
    ProblemContext context = context_for(
        make_instance(points_metric({{0, 0}, {10, 0}, {20, 0}, {20, 10}, {10, 10}, {0, 10}}),
                      {{{1, 0}}, {}, {}, {}, {}, {}}));
    context.guidance_width = 6;
    context.generated_move_limit = 48;
    const Tour tour = tour_of(identity_order(6), context.metric());
    const std::vector<RankedMove> moves = context.ranked_moves(tour, kolvane::kSelectTwoOpt);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].move, kolvane::TourMove(TwoOptMove{1, 5}));
}

// With n = 4, segment lengths stop at 2 even when the limit is 512, and a limit of 1 leaves only
// single-node moves. Node 0's candidate 3 has no alpha.
TEST(RankedMoves, RelocationLengthsOnFourNodes) {
    struct Case {
        std::string_view name;
        uint64_t segment_limit;
        std::vector<RelocateMove> expected;
    };
    const Case cases[] = {
        {"lengths stop below n - 1", 512, {{0, 1, 3}, {0, 2, 3}}},
        {"limit 1 proposes single nodes only", 1, {{0, 1, 3}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ProblemContext context =
            context_for(make_instance(points_metric({{0, 0}, {10, 0}, {10, 10}, {0, 10}}),
                                      {{{3, std::nullopt}}, {}, {}, {}}));
        context.guidance_width = 4;
        context.generated_move_limit = 48;
        context.relocate_segment_limit = tc.segment_limit;
        const Tour tour = tour_of(identity_order(4), context.metric());
        std::vector<RelocateMove> found;
        for (const RankedMove& rm : context.ranked_moves(tour, kolvane::kSelectRelocate)) {
            found.push_back(std::get<RelocateMove>(rm.move));
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, tc.expected);
    }
}

// With three nodes every pair i < j is either adjacent, (0, 1) or (1, 2), or the wrap-around pair
// (0, 2), so no two-opt move is proper.
TEST(RankedMoves, NoTwoOptOnThreeNodes) {
    ProblemContext context = context_for(make_instance(points_metric({{0, 0}, {10, 0}, {0, 10}}),
                                                       {{{1, 0}, {2, 0}}, {{0, 0}}, {{0, 0}}}));
    context.guidance_width = 3;
    context.generated_move_limit = 48;
    const Tour tour = tour_of(identity_order(3), context.metric());
    EXPECT_TRUE(context.ranked_moves(tour, kolvane::kSelectTwoOpt).empty());
}

}  // namespace
}  // namespace quelmar
