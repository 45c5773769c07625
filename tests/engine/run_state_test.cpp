#include "core/run_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/run_finish.h"
#include "core/run_search.h"
#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

TEST(RunState, InitRunWithSpentTimeKeepsTheFirstSeedUnpolished) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(10, 3);
    const auto seeds = adapter.random_tours(3, 3);
    EngineConfig config = EngineConfig{}.normalized();
    config.max_seconds = MaxDuration{0, 0};
    RunState st = init_run(adapter, seeds, config, 2, Clock::now(), run_seed(1, 2));
    EXPECT_EQ(testing::step_calls(adapter), 0u);
    EXPECT_TRUE(st.guard.stopped);
    EXPECT_EQ(st.stats.stopped_early_runs, 1u);
    EXPECT_EQ(st.stats.wall_time_budget_hits, 1u);
    ASSERT_EQ(st.beam.size(), 1u);
    EXPECT_EQ(st.beam[0].tour_hash, seeds[0].edge_hash());
    EXPECT_EQ(st.beam[0].seq, 0u);
    EXPECT_EQ(st.best.tour_hash, seeds[0].edge_hash());
    EXPECT_EQ(st.rng, run_seed(1, 2));
    EXPECT_EQ(st.stats.global_best_updates, 1u);
    EXPECT_EQ(st.stats.runs, 1u);
    EXPECT_EQ(st.stats.fingerprint, adapter.fingerprint());

    // Nothing more happens in the loop; the finish counts no second stop.
    run_iterations(st, adapter, config.iterations);
    RunOutcome out = finish_run(std::move(st), adapter);
    EXPECT_EQ(testing::step_calls(adapter), 0u);
    EXPECT_EQ(out.stats.stopped_early_runs, 1u);
    EXPECT_EQ(out.stats.iterations, 0u);
    EXPECT_EQ(out.stats.archive_length, 1u);  // the hand-over runs anyway
    EXPECT_EQ(out.run_index, 2u);
}

TEST(RunState, InitRunPolishesSeedsInOrderAndDropsDuplicates) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(10, 3, testing::never_improving());
    auto seeds = adapter.random_tours(2, 3);
    seeds.push_back(seeds[0]);
    EngineConfig config = EngineConfig{}.normalized();
    config.learning_enabled = false;
    RunState st = init_run(adapter, seeds, config, 0, Clock::now(), run_seed(1, 0));
    const auto log = testing::sorted_requests(adapter);
    ASSERT_EQ(log.size(), 3u);
    std::uint64_t rng = run_seed(1, 0);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i], (LocalSearchRequest{0, 0, i, 0, quelmar::xorshift_next(rng),
                                              LocalSearchKind::Seed}));
    }
    EXPECT_EQ(st.rng, rng);
    EXPECT_EQ(st.stats.local_search_calls, 3u);
    EXPECT_EQ(st.stats.scout_evaluations, 3u);
    EXPECT_EQ(st.stats.duplicate_states, 1u);
    EXPECT_EQ(st.stats.duplicate_hashes, 1u);
    EXPECT_EQ(st.beam.size(), 2u);
    EXPECT_TRUE(std::is_sorted(st.beam.begin(), st.beam.end(), EliteOrder{}));
    EXPECT_EQ(st.best.tour_hash, st.beam[0].tour_hash);
    EXPECT_EQ(st.stats.new_basin_entries, 2u);
    EXPECT_EQ(st.elite.size(), 2u);
    EXPECT_EQ(st.learning.counters.key_outcomes, 0u);
    EXPECT_EQ(st.recent_capacity, recent_capacity_for(config));
}

// The final polish can improve the best, never the beam; an equal tour is not
// taken.
TEST(RunState, FinalPolishImprovesOnlyTheBest) {
    const ToyAdapter lazy = ToyAdapter::random_euclidean(20, 6, testing::never_improving());
    const auto seeds = lazy.random_tours(2, 7);
    const EngineConfig config = EngineConfig{}.normalized();

    RunState same = init_run(lazy, seeds, config, 0, Clock::now(), run_seed(1, 0));
    RunOutcome kept = finish_run(std::move(same), lazy);
    EXPECT_EQ(kept.stats.global_best_updates, 1u);
    EXPECT_EQ(kept.stats.final_polish_evaluations, 1u);
    EXPECT_EQ(kept.stats.local_search_calls, 3u);

    RunState st = init_run(lazy, seeds, config, 0, Clock::now(), run_seed(1, 0));
    const auto beam_before = st.beam.front().tour_hash;
    const ToyAdapter polisher(lazy.metric());
    RunOutcome out = finish_run(std::move(st), polisher);
    EXPECT_EQ(out.stats.global_best_updates, 2u);
    EXPECT_EQ(out.stats.final_polish_evaluations, 1u);
    EXPECT_GT(out.best.score, kept.best.score);
    EXPECT_EQ(out.best.seq, 0u);
    EXPECT_EQ(out.beam.front().tour_hash, beam_before);
    const auto log = testing::sorted_requests(polisher);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, LocalSearchKind::FinalPolish);
    EXPECT_EQ(log[0].candidate_index, 0u);
    EXPECT_EQ(out.stats.archive_length, 3u);
    EXPECT_EQ(out.stats.common_edge_tours, 2u);
}

}  // namespace
}  // namespace kolvane
