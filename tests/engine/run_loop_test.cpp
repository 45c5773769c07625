#include "core/run_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/run_search.h"
#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;
using testing::ToyCall;
using testing::ToyHook;

std::vector<ToyCall> kicks_of(const ToyAdapter& adapter) {
    std::vector<ToyCall> out;
    for (const auto& c : adapter.calls()) {
        if (c.hook == ToyHook::Kick) out.push_back(c);
    }
    return out;
}

// With empty move lists every slot is a kick of size (j div 2) mod ks + 1,
// plus ks once the run has stagnated for half the limit.
TEST(RunLoop, ConstructionKicksWhenNoMoveIsRanked) {
    testing::ToyOptions options;
    options.ranked_moves = false;
    const ToyAdapter adapter = ToyAdapter::random_euclidean(30, 2, options);
    EngineConfig config = EngineConfig{}.normalized();
    config.candidates_per_state = 4;
    config.kick_strength = 2;
    config.no_improvement_limit = 6;
    RunState st =
        init_run(adapter, {adapter.random_tour(1)}, config, 0, Clock::now(), run_seed(1, 0));
    ASSERT_EQ(st.beam.size(), 1u);
    const std::uint64_t accepted_after_seeds = st.stats.accepted_moves;

    struct Case {
        std::uint64_t stagnation;
        std::vector<std::uint64_t> sizes;
    };
    for (const Case& c : {Case{0, {1, 1, 2, 2}}, Case{3, {3, 3, 4, 4}}}) {
        SCOPED_TRACE(c.stagnation);
        adapter.clear_calls();
        st.stagnation = c.stagnation;
        std::uint64_t expected_rng = st.rng;
        quelmar::xorshift_advance(expected_rng);  // one state-only step per parent
        std::vector<BeamState> candidates;
        construct_from(st, adapter, 0, candidates);
        ASSERT_EQ(candidates.size(), 4u);
        const auto kicks = kicks_of(adapter);
        ASSERT_EQ(kicks.size(), 4u);
        EXPECT_EQ(kicks[0].rng_before, expected_rng);
        for (std::size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(kicks[j].argument, c.sizes[j]);
            EXPECT_EQ(kicks[j].phase, LocalSearchKind::Scout);
            const MoveRecord& r = *candidates[j].move_record;
            EXPECT_EQ(r.kick_level, c.sizes[j]);
            EXPECT_EQ(r.candidate_index, j);
            EXPECT_EQ(r.move_key, (MoveKey{kMoveKick, 0}));
            EXPECT_EQ(r.operator_key->kind, OperatorKind::RandomKick);
            EXPECT_EQ(r.first_parent, st.beam[0].signature_hash);
            EXPECT_EQ(candidates[j].parent_tour_hash, st.beam[0].tour_hash);
            ASSERT_EQ(candidates[j].events.size(), 1u);
            EXPECT_EQ(std::get<CandidateOutcome>(candidates[j].events[0]).stage,
                      OutcomeStage::Constructed);
            if (candidates[j].trace) {
                EXPECT_EQ(candidates[j].trace->key, st.beam[0].tour_hash);
                EXPECT_EQ(candidates[j].trace->second_key, st.beam[0].signature_hash);
            }
        }
    }
    EXPECT_EQ(st.stats.parents_expanded, 2u);
    EXPECT_EQ(st.stats.candidates_constructed, 8u);
    // Construction kicks are not counted as accepted or failed moves.
    EXPECT_EQ(st.stats.accepted_moves, accepted_after_seeds);
}

TEST(RunLoop, ReachedLimitDoesNothingAndStopEndsTheRun) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 2);
    EngineConfig config = EngineConfig{}.normalized();
    config.iterations = 10;
    RunState st =
        init_run(adapter, adapter.random_tours(2, 1), config, 0, Clock::now(), run_seed(1, 0));
    run_iterations(st, adapter, 3);
    EXPECT_EQ(st.iteration, 3u);
    EXPECT_EQ(st.stats.iterations, 3u);

    // The limit is reached: not even the stop test runs.
    st.config.max_seconds = MaxDuration{0, 0};
    run_iterations(st, adapter, 3);
    EXPECT_EQ(st.stats.stopped_early_runs, 0u);

    // Further on, the stop test fires at once and ends the run.
    adapter.clear_calls();
    run_iterations(st, adapter, 10);
    EXPECT_EQ(st.iteration, 10u);
    EXPECT_EQ(st.stats.iterations, 3u);
    EXPECT_EQ(st.stats.stopped_early_runs, 1u);
    EXPECT_EQ(st.stats.wall_time_budget_hits, 1u);
    EXPECT_TRUE(adapter.calls().empty());
}

}  // namespace
}  // namespace kolvane
