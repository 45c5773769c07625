#include "core/run_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <vector>

#include "core/run_finish.h"
#include "core/run_search.h"
#include "core/stop_guard.h"
#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;
using testing::ToyHook;

// The time the stop guard reads in these tests: it moves only when a test
// moves it, however long the machine takes.
std::atomic<Clock::duration> g_test_time{};
const Clock::time_point kTestStart{};

Clock::time_point test_now() { return kTestStart + g_test_time.load(); }

// The guard reads the test's clock for the fixture's life, also when an
// assertion fails.
class TestClock {
 public:
    TestClock() {
        g_test_time.store(Clock::duration::zero());
        set_stop_guard_clock(test_now);
    }
    ~TestClock() { set_stop_guard_clock(nullptr); }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;
};

// The toy's polish, but the second seed's step spends `spent` of the test's
// clock.
class SlowSecondSeed : public ToyAdapter {
 public:
    SlowSecondSeed(quelmar::Metric metric, Clock::duration spent)
        : ToyAdapter(std::move(metric)), spent_(spent) {}
    LocalSearchOutcome lkh_search_step(const quelmar::Tour& tour,
                                       const LocalSearchRequest& request) const {
        if (request.kind == LocalSearchKind::Seed && request.candidate_index == 1) {
            g_test_time.store(g_test_time.load() + spent_);
        }
        return ToyAdapter::lkh_search_step(tour, request);
    }

 private:
    Clock::duration spent_;
};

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

// The time runs out during the second seed's polish: the last two seeds are
// never polished and the beam holds the two polished tours. The test's clock
// moves only in that polish.
TEST(RunState, TimeRunningOutAfterTwoSeedsKeepsTheirResults) {
    const TestClock clock;
    const ToyAdapter problem = ToyAdapter::random_euclidean(30, 5);
    const auto seeds = problem.random_tours(4, 2);
    EngineConfig config = EngineConfig{}.normalized();
    config.max_seconds = MaxDuration{0, 200'000'000};  // 200 ms
    const SlowSecondSeed adapter(problem.metric(), std::chrono::milliseconds(200));
    RunState st = init_run(adapter, seeds, config, 0, kTestStart, run_seed(1, 0));
    const auto log = testing::sorted_requests(adapter);

    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].candidate_index, 0u);
    EXPECT_EQ(log[1].candidate_index, 1u);
    EXPECT_TRUE(st.guard.stopped);
    EXPECT_EQ(st.stats.stopped_early_runs, 1u);
    EXPECT_EQ(st.stats.wall_time_budget_hits, 1u);
    EXPECT_EQ(st.stats.local_search_calls, 2u);

    std::vector<EliteEntry> expected;
    for (std::uint64_t i = 0; i < 2; ++i) {
        const quelmar::Tour polished = problem.lkh_search_step(seeds[i], log[i]).tour;
        ASSERT_NE(polished.edge_hash(), seeds[i].edge_hash());
        expected.push_back(
            EliteEntry::from_tour(polished, problem.metric(), config.signature_edges, i));
    }
    ASSERT_NE(expected[0].tour_hash, expected[1].tour_hash);
    std::sort(expected.begin(), expected.end(), EliteOrder{});
    ASSERT_EQ(st.beam.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(st.beam[k].tour_hash, expected[k].tour_hash);
        EXPECT_EQ(st.beam[k].seq, expected[k].seq);
    }
    EXPECT_EQ(st.best.tour_hash, expected[0].tour_hash);

    // The loop and the finish see the stop again but do not count it again.
    run_iterations(st, adapter, config.iterations);
    RunOutcome out = finish_run(std::move(st), adapter);
    EXPECT_EQ(out.stats.stopped_early_runs, 1u);
    EXPECT_EQ(out.stats.iterations, 0u);
    EXPECT_EQ(out.stats.local_search_calls, 2u);
}

// Distinct polished seeds sorted by the elite order (score, then position),
// cut to the beam width; repeats are dropped before the cut.
TEST(RunState, PolishedSeedsAreCutToTheBeamWidth) {
    const ToyAdapter flat = ToyAdapter::flat(10, testing::never_improving());
    const ToyAdapter plane = ToyAdapter::random_euclidean(10, 6, testing::never_improving());
    struct Case {
        std::string_view name;
        const ToyAdapter* problem;
        std::vector<std::uint64_t> seeds;  // which of five random tours, in order
        std::uint64_t beam_width;
        std::uint64_t duplicates;
    };
    const Case cases[] = {
        {"equal costs: the first ones", &flat, {0, 1, 2, 3}, 2, 0},
        {"repeats do not take places", &flat, {0, 1, 0, 2}, 3, 1},
        {"only repeats before the cut", &flat, {0, 0, 0, 1}, 2, 2},
        {"the cheapest ones", &plane, {0, 1, 2, 3, 4}, 2, 0},
        {"the cheapest ones, repeated", &plane, {4, 3, 2, 1, 0, 4, 3, 2, 1, 0}, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pool = c.problem->random_tours(5, 11);
        std::vector<quelmar::Tour> seeds;
        for (std::uint64_t k : c.seeds) seeds.push_back(pool[k]);
        EngineConfig config = EngineConfig{}.normalized();
        config.beam_width = c.beam_width;
        const RunState st = init_run(*c.problem, seeds, config, 0, Clock::now(), run_seed(1, 0));

        // Expected by hand: the first entry of every tour, best first.
        std::vector<EliteEntry> expected;
        for (std::uint64_t i = 0; i < seeds.size(); ++i) {
            const bool repeat = std::any_of(expected.begin(), expected.end(), [&](const auto& e) {
                return e.tour_hash == seeds[i].edge_hash();
            });
            if (!repeat) {
                expected.push_back(EliteEntry::from_tour(seeds[i], c.problem->metric(),
                                                         config.signature_edges, i));
            }
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& a, const auto& b) { return a.score > b.score; });
        expected.resize(c.beam_width);

        EXPECT_EQ(st.stats.duplicate_states, c.duplicates);
        ASSERT_EQ(st.beam.size(), c.beam_width);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(st.beam[k].tour_hash, expected[k].tour_hash);
            EXPECT_EQ(st.beam[k].seq, expected[k].seq);
        }
    }
}

// Capacity 0 switches the archive off for the whole run: it keeps nothing
// offered, asks for no features, offers no recombination, and a third failed
// kick phase cannot restart from it.
TEST(RunState, ArchiveOfCapacityZeroStaysEmpty) {
    const ToyAdapter adapter = ToyAdapter::flat(12, testing::never_improving());
    EngineConfig config = EngineConfig{}.normalized();
    config.elite_capacity = 0;
    config.iterations = 8;
    config.no_improvement_limit = 1;
    RunState st =
        init_run(adapter, adapter.random_tours(3, 2), config, 0, Clock::now(), run_seed(1, 0));
    EXPECT_TRUE(st.elite.empty());
    run_iterations(st, adapter, config.iterations);
    EXPECT_TRUE(st.elite.empty());
    EXPECT_GE(st.stats.failed_kick_phases, 3u);
    EXPECT_EQ(st.stats.restarts, 0u);
    EXPECT_EQ(st.stats.recombination_calls, 0u);
    EXPECT_FALSE(st.budget.op_totals.contains(OperatorKey{OperatorKind::Recombine, 0}));
    RunOutcome out = finish_run(std::move(st), adapter);
    EXPECT_EQ(out.stats.archive_length, 0u);
    EXPECT_EQ(adapter.count_calls(ToyHook::Features), 0u);

    // A final polish that finds a better tour does not fill it either.
    const ToyAdapter lazy = ToyAdapter::random_euclidean(12, 3, testing::never_improving());
    RunState run = init_run(lazy, lazy.random_tours(2, 7), config, 0, Clock::now(), run_seed(1, 0));
    const ToyAdapter polisher(lazy.metric());
    RunOutcome polished = finish_run(std::move(run), polisher);
    EXPECT_EQ(polished.stats.global_best_updates, 2u);
    EXPECT_EQ(polished.stats.archive_length, 0u);
}

// With learning on, the run start tells the learning memory about its first
// best in one batch: a grade-4 key outcome, then a GlobalBest candidate
// outcome without a move.
TEST(RunState, FirstBestIsTheLearningMemorysFirstBatch) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 4, testing::never_improving());
    const auto seeds = adapter.random_tours(3, 8);
    EngineConfig config = EngineConfig{}.normalized();
    RunState st = init_run(adapter, seeds, config, 0, Clock::now(), run_seed(1, 0));
    ASSERT_GE(st.beam.size(), 2u);

    LearningMemory expected;
    expected.record(
        {KeyOutcome{st.best.tour_hash, 4},
         CandidateOutcome{std::nullopt, st.best.tour_hash, true, 0, OutcomeStage::GlobalBest}});
    EXPECT_EQ(testing::learning_footprint(st.learning), testing::learning_footprint(expected));
    EXPECT_EQ(st.learning.counters.key_outcomes, 1u);

    config.learning_enabled = false;
    RunState off = init_run(adapter, seeds, config, 0, Clock::now(), run_seed(1, 0));
    EXPECT_EQ(testing::learning_footprint(off.learning),
              testing::learning_footprint(LearningMemory{}));
}

}  // namespace
}  // namespace kolvane
