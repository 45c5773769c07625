/*
 * Unit tests of the toy search adapter that build small instances from fixed seeds and check one
 * hook's contract per test. Local search must lower the cost in a single evaluation and log the
 * request. The never-improve and sleep modes return the input tour only after the delay. Ranked
 * moves come best first, and applying one lowers the cost by its score. Kicks advance the caller's
 * generator and replay from the same state. Recombination appends children with move records to
 * the pool. Determinism is checked by calling a hook twice with equal inputs and comparing edge
 * hashes.
 */
#include "engine/support/toy_adapter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kolvane::testing {
namespace {

// A random tour on 20 random points is far from 2-opt optimal, so one step must strictly lower the
// cost. The request fields are distinct arbitrary values, so the logged copy can be compared field
// by field.
TEST(ToyAdapter, LocalSearchImprovesAndLogsTheRequest) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(20, 7);
    const quelmar::Tour start = toy.random_tour(1);
    const LocalSearchRequest rq{3, 4, 5, 6, 7, LocalSearchKind::Scout};
    const LocalSearchOutcome out = toy.lkh_search_step(start, rq);
    EXPECT_LT(out.tour.cost(), start.cost());
    EXPECT_TRUE(out.tour.check_caches(toy.metric()).has_value());
    EXPECT_EQ(out.evaluations, 1U);
    EXPECT_EQ(out.improved, 1U);
    // The reported gain is exactly the old cost minus the new one, and the step-call counter shows
    // this single call.
    EXPECT_EQ(out.stats.gain, start.cost() - out.tour.cost());
    EXPECT_EQ(out.stats.counters.at(kToyStepCalls), 1U);
    // The adapter was just built, so the log holds only this call. It records the hash of the tour
    // handed in, not of the result.
    const auto calls = toy.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].request, rq);
    EXPECT_EQ(calls[0].tour_hash, start.edge_hash());

    // Deterministic.
    EXPECT_EQ(toy.lkh_search_step(start, rq).tour.edge_hash(), out.tour.edge_hash());
}

// never_improve makes the step return its input, while step_sleep still makes it take at least 2
// ms. This gives time-limit tests a step that is slow but never changes the tour.
TEST(ToyAdapter, NeverImproveAndSleepModes) {
    ToyOptions options;
    options.never_improve = true;
    options.step_sleep = std::chrono::milliseconds(2);
    const ToyAdapter toy = ToyAdapter::random_euclidean(12, 7, options);
    const quelmar::Tour start = toy.random_tour(1);
    const auto t0 = std::chrono::steady_clock::now();
    const LocalSearchOutcome out = toy.lkh_search_step(start, {});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2));
    EXPECT_EQ(out.tour.edge_hash(), start.edge_hash());
    EXPECT_EQ(out.improved, 0U);
    // With nothing improved, the gain is absent rather than zero.
    EXPECT_FALSE(out.stats.gain.has_value());

    // On the flat instance every tour costs the same.
    const ToyAdapter flat = ToyAdapter::flat(9);
    // Every edge costs 10 on the flat instance, so two different 9-node tours both cost 90, and no
    // local-search step can improve one.
    EXPECT_EQ(flat.random_tour(1).cost(), flat.random_tour(2).cost());
    EXPECT_EQ(flat.lkh_search_step(flat.random_tour(3), {}).improved, 0U);
}

// Both selectors are checked on one tour. Scores must be non-increasing, and applying the first
// move to a copy must succeed, report a change and lower the cost by exactly its score.
TEST(ToyAdapter, RankedMovesAreBestFirstAndApply) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(30, 3);
    const quelmar::Tour t = toy.random_tour(4);
    for (std::uint16_t selector : {kSelectTwoOpt, kSelectRelocate}) {
        SCOPED_TRACE(selector);
        const auto moves = toy.ranked_moves(t, selector);
        ASSERT_FALSE(moves.empty());
        for (std::size_t i = 1; i < moves.size(); ++i)
            EXPECT_GE(moves[i - 1].score, moves[i].score);
        quelmar::Tour copy = t;
        const auto& m = moves.front().move;
        // The variant is read according to the selector. std::get throws if the list holds the
        // other kind of move, so a mismatch fails the test.
        quelmar::Result<bool, quelmar::TspError> r =
            selector == kSelectTwoOpt
                ? copy.apply_two_opt(std::get<TwoOptMove>(m).i, std::get<TwoOptMove>(m).j,
                                     toy.metric())
                : copy.relocate_segment(std::get<RelocateMove>(m).start,
                                        std::get<RelocateMove>(m).len,
                                        std::get<RelocateMove>(m).target, toy.metric());
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(*r);
        EXPECT_EQ(t.cost() - copy.cost(), moves.front().score);
    }
    ToyOptions none;
    none.ranked_moves = false;
    // With ranked_moves off, the list comes back empty whatever tour and selector are passed.
    EXPECT_TRUE(ToyAdapter::random_euclidean(10, 3, none).ranked_moves(t, 2).empty());
}

// A kick of size 3 makes three passes, each either applied or counted as failed. The trace has one
// item per applied move and no key, and its first item carries the kick move key with argument 0.
TEST(ToyAdapter, KickAdvancesTheGeneratorAndTraces) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(15, 3);
    const quelmar::Tour t = toy.random_tour(2);
    std::uint64_t rng = 12345;
    const KickOutcome out = toy.kick(t, 3, rng, 0, LocalSearchKind::Kick);
    EXPECT_NE(rng, 12345U);
    EXPECT_EQ(out.applied + out.failed_passes, 3U);
    ASSERT_TRUE(out.trace.has_value());
    EXPECT_EQ(out.trace->items.size(), out.applied);
    EXPECT_FALSE(out.trace->key.has_value());
    EXPECT_EQ(out.trace->items[0].move_key, (MoveKey{kMoveKick, 0}));
    // Starting again from generator state 12345 must give the same tour and leave the generator in
    // the same final state. So a kick depends only on the tour, the size and the generator.
    std::uint64_t again = 12345;
    EXPECT_EQ(toy.kick(t, 3, again, 0, LocalSearchKind::Kick).tour.edge_hash(),
              out.tour.edge_hash());
    EXPECT_EQ(again, rng);

    // A 3-node tour cannot change: no trace, every pass failed, same tour.
    const ToyAdapter tiny = ToyAdapter::random_euclidean(3, 3);
    std::uint64_t r3 = 99;
    const quelmar::Tour t3 = tiny.identity_tour();
    const KickOutcome none = tiny.kick(t3, 2, r3, 0, LocalSearchKind::Scout);
    EXPECT_FALSE(none.trace.has_value());
    EXPECT_EQ(none.applied, 0U);
    EXPECT_EQ(none.failed_passes, 2U);
    EXPECT_EQ(none.tour.edge_hash(), t3.edge_hash());
}

// The parents are 2-opt local optima from two different random starts. The context's hashes are
// arbitrary markers that are checked later in each child's record.
TEST(ToyAdapter, RecombinationAppendsRecordedChildren) {
    const ToyAdapter toy = ToyAdapter::random_euclidean(25, 9);
    const quelmar::Tour a = toy.lkh_search_step(toy.random_tour(1), {}).tour;
    const quelmar::Tour b = toy.lkh_search_step(toy.random_tour(2), {}).tour;
    RecombineContext ctx;
    ctx.current_signature_hash = 11;
    ctx.partner_signature_hash = 22;
    ctx.current_tour_hash = a.edge_hash();
    ctx.candidate_limit = 3;
    ctx.kick_size = 4;
    // The pool starts with one default state that the hook must leave in place, so the children
    // are pool[1] onward. The size bounds 2 and 4 allow one to three children.
    std::vector<BeamState> pool(1);  // appended to, never cleared
    std::uint64_t rng = 5;
    toy.recombine_edge_union(a, b, ctx, pool, rng);
    ASSERT_GE(pool.size(), 2U);
    ASSERT_LE(pool.size(), 4U);
    for (std::size_t i = 1; i < pool.size(); ++i) {
        const BeamState& s = pool[i];
        ASSERT_TRUE(s.move_record.has_value());
        // Each child records the recombine move key, the partner's signature hash as second parent
        // and the kick size as kick level. The current tour's hash is recorded as its parent.
        EXPECT_EQ(s.move_record->move_key, (MoveKey{kMoveRecombine, 0x3101}));
        EXPECT_EQ(s.move_record->second_parent, 22U);
        EXPECT_EQ(s.move_record->kick_level, 4U);
        EXPECT_EQ(s.parent_tour_hash, a.edge_hash());
        EXPECT_TRUE(s.tour.check_caches(toy.metric()).has_value());
    }
    // The features are cost, longest edge and node count, so f[0] is the value passed in and f[2]
    // is 25.
    std::vector<std::int64_t> f;
    toy.tour_features(a, a.cost(), f);
    ASSERT_EQ(f.size(), 3U);
    EXPECT_EQ(f[0], a.cost());
    EXPECT_EQ(f[2], 25);
    EXPECT_NE(toy.fingerprint(), 0U);
}

}  // namespace
}  // namespace kolvane::testing
