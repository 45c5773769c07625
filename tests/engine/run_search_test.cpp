/*
 * Tests the multi-run search. run_search rejects an empty seed list, gives each run a seed from
 * run_seed, runs each run (run_one) on one or more threads, and merge_outcomes picks the winning
 * run and sums the runs' statistics. The tests compare summaries of whole results across repeats
 * and worker counts to show that everything but the timers and parallel-batch counters is
 * deterministic. They also check that a spent or expiring time limit stops each run exactly once,
 * and that a step which never improves drives kick phases and restarts. Finally, an exception in a
 * run thread ends the process, and equal scores go to the lowest run index.
 */
#include "core/run_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

// Every counter of a record that does not depend on thread timing: all but the
// timers and the parallel-batch counters.
std::vector<std::uint64_t> timing_free_counters(const RunStats& s) {
    // The fixed order lets two vectors be compared field by field. The kick totals and the
    // optional largest gain are cast to the same unsigned type, and an absent gain becomes the
    // all-ones value that -1 converts to.
    std::vector<std::uint64_t> v = {s.learning_influences,
                                    s.layer_calls,
                                    s.withheld_recommendations,
                                    s.backed_recommendations,
                                    s.runs,
                                    s.iterations,
                                    s.fingerprint,
                                    s.stopped_early_runs,
                                    s.wall_time_budget_hits,
                                    s.candidate_states,
                                    s.scout_evaluations,
                                    s.intensify_evaluations,
                                    s.final_polish_evaluations,
                                    s.local_search_calls,
                                    s.accepted_moves,
                                    s.failed_moves,
                                    s.kick_phases,
                                    s.kick_candidates,
                                    s.failed_kick_phases,
                                    s.restarts,
                                    s.reinjected_entries,
                                    s.accepted_worse,
                                    s.escalated_acceptances,
                                    s.rejected_states,
                                    s.chain_successes,
                                    s.level_changes,
                                    s.global_best_updates,
                                    s.visit_influenced_layers,
                                    s.duplicate_states,
                                    s.new_basin_entries,
                                    s.basin_hits,
                                    s.seen_hits,
                                    s.seen_kick_states,
                                    s.kept_children,
                                    s.duplicate_hashes,
                                    s.parents_expanded,
                                    s.candidates_constructed,
                                    s.recombination_calls,
                                    s.recombination_produced,
                                    s.recombination_produce_calls,
                                    s.archive_length,
                                    s.archive_diversity,
                                    s.archive_niches,
                                    s.common_edge_tours,
                                    s.common_edge_count,
                                    static_cast<std::uint64_t>(s.kick_target_total),
                                    static_cast<std::uint64_t>(s.kick_distance_total),
                                    static_cast<std::uint64_t>(s.largest_gain.value_or(-1))};
    // Both learning arrays are appended whole, so their lengths and every position take part in
    // the comparison.
    v.insert(v.end(), s.learning_counters.begin(), s.learning_counters.end());
    v.insert(v.end(), s.learning_tallies.begin(), s.learning_tallies.end());
    // Each map entry is flattened as key then value, in the map's iteration order.
    for (const auto& [id, n] : s.step_counters) v.insert(v.end(), {id, n});
    // Each move key adds its kind followed by five totals.
    for (const auto& [key, m] : s.move_totals) {
        v.insert(v.end(), {key.kind, m.evaluated, m.move_gains, m.search_gains, m.layer_kept,
                           m.global_bests});
    }
    // Each operator key adds its kind as an integer followed by nine counters; elapsed_ns is left
    // out because it is a timer.
    for (const auto& [key, o] : s.op_totals) {
        v.insert(v.end(), {static_cast<std::uint64_t>(key.kind), o.attempts, o.produced,
                           o.evaluated, o.move_gains, o.search_gains, o.layer_kept, o.global_bests,
                           o.changed, o.flagged});
    }
    return v;
}

// The parts of a result that must be identical between deterministic runs: best tour order, score,
// beam hashes in beam order, and the timing-free counters.
struct Summary {
    std::vector<std::uint64_t> best_order;
    std::int64_t best_score;
    std::vector<std::uint64_t> beam_hashes;
    std::vector<std::uint64_t> counters;
};

// Beam hashes are kept in beam order, so a beam that holds the same tours in a different order
// still fails the comparison.
Summary summarize(const EngineResult& r) {
    Summary s{r.best_tour.order(), r.best_score, {}, timing_free_counters(r.stats)};
    for (const auto& e : r.beam) s.beam_hashes.push_back(e.tour_hash);
    return s;
}

// A small configuration that the determinism test below shows is still big enough to reach kicks,
// recombination, restarts and worse-accepting moves. The fixed seed fixes every run's random
// stream.
EngineConfig small_config() {
    EngineConfig c;
    c.runs = 3;
    c.iterations = 12;
    c.no_improvement_limit = 2;
    c.beam_width = 4;
    c.beam_elite_slots = 1;
    c.candidates_per_state = 5;
    c.signature_edges = 12;
    c.kick_strength = 2;
    c.seed = 7;
    return c;
}

// An empty seed list is reported as an error before any local search step is made, and the error's
// text is the enumerator's name.
TEST(RunSearch, NoSeedsIsEmptySeeds) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 3);
    auto result = run_search(adapter, {}, small_config());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError::EmptySeeds);
    EXPECT_EQ(engine_error_text(result.error()), "EmptySeeds");
    EXPECT_EQ(testing::step_calls(adapter), 0u);
}

TEST(RunSearch, RunSeedGoldenValues) {
    // Golden values pin run_seed. Any change to how a run's seed is derived from the base seed and
    // the run index fails here, and changing either input gives a different seed.
    EXPECT_EQ(run_seed(1, 0), 0x9E3779B97F4A7C14ULL);
    EXPECT_EQ(run_seed(1, 1), 0x3C6EF372FE94F82BULL);
    EXPECT_EQ(run_seed(1, 2), 0xDAA66D2C7DDF743EULL);
    EXPECT_EQ(run_seed(0, 0), 0x9E3779B97F4A7C15ULL);
    EXPECT_EQ(run_seed(0, 1), 0x3C6EF372FE94F82AULL);
    // A run seed of 0 is replaced.
    EXPECT_EQ(run_seed(0x9E3779B97F4A7C15ULL, 0), 0x9E3779B97F4A7C15ULL);
}

// The same seed gives the same result on repeated calls and for every run and
// batch thread count; only the timers and the parallel counters may differ.
TEST(RunSearch, DeterministicAcrossRepeatsAndThreadCounts) {
    // Only the metric is shared between cases; each case builds a fresh adapter so its call count
    // and request log hold that case's calls alone.
    const ToyAdapter reference_adapter = ToyAdapter::random_euclidean(24, 11);
    const auto& metric = reference_adapter.metric();
    const auto seeds = reference_adapter.random_tours(3, 5);
    struct Case {
        std::string_view name;
        std::uint64_t runs_workers;
        std::uint64_t batch_workers;
    };
    // Running sequentially twice checks plain repeatability; the other cases vary the run-level
    // and batch-level worker counts separately and together.
    const Case cases[] = {{"sequential", 1, 1},
                          {"sequential again", 1, 1},
                          {"run threads", 2, 1},
                          {"batch threads", 1, 3},
                          {"both", 3, 2}};
    // The first case's summary and request log become the reference that every later case must
    // match exactly.
    std::optional<Summary> reference;
    std::vector<LocalSearchRequest> reference_log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToyAdapter adapter(metric);
        EngineConfig config = small_config();
        config.set_worker_counts(c.runs_workers, c.batch_workers);
        auto result = run_search(adapter, seeds, config);
        ASSERT_TRUE(result.has_value());
        // The returned tour's caches must agree with the metric. The score is the negated cost, so
        // a higher score means a cheaper tour.
        ASSERT_TRUE(result->best_tour.check_caches(metric).has_value());
        EXPECT_EQ(result->best_score, -result->best_tour.cost());
        Summary s = summarize(*result);
        if (!reference) {
            reference = s;
            // Requests are sorted before comparison, so the order in which threads issued them
            // does not matter, but the set of requests and their fields must be the same.
            reference_log = testing::sorted_requests(adapter);
            EXPECT_EQ(result->stats.runs, 3u);
            // Each of the three runs records at least its starting best, hence at least three
            // global-best updates. A single batch worker gives no parallel batches.
            EXPECT_GE(result->stats.global_best_updates, 3u);
            EXPECT_EQ(result->stats.parallel_candidate_batches, 0u);
            // The runs go through every phase: kicks, recombination, restarts.
            EXPECT_GT(result->stats.kick_phases, 0u);
            EXPECT_GT(result->stats.recombination_calls, 0u);
            EXPECT_GT(result->stats.restarts, 0u);
            EXPECT_GT(result->stats.accepted_worse, 0u);
            continue;
        }
        // Every later case must reproduce the reference exactly, whatever its thread counts.
        EXPECT_EQ(s.best_order, reference->best_order);
        EXPECT_EQ(s.best_score, reference->best_score);
        EXPECT_EQ(s.beam_hashes, reference->beam_hashes);
        EXPECT_EQ(s.counters, reference->counters);
        EXPECT_TRUE(testing::sorted_requests(adapter) == reference_log);
        // The parallel-batch counter is the one allowed difference; it must be non-zero once batch
        // workers exceed one.
        if (c.batch_workers > 1) {
            EXPECT_GT(result->stats.parallel_candidate_batches, 0u);
        }
    }
}

// A zero time limit (seconds, nanoseconds) stops all four runs before any step. Each run counts
// one stop and one budget hit, and the result is the first seed unpolished, in a beam of one entry
// with position 0.
TEST(RunSearch, SpentTimeLimitReturnsFirstSeedOfEveryRun) {
    const ToyAdapter adapter = ToyAdapter::random_euclidean(16, 2);
    const auto seeds = adapter.random_tours(2, 9);
    EngineConfig config = small_config();
    config.runs = 4;
    config.max_seconds = MaxDuration{0, 0};
    auto result = run_search(adapter, seeds, config);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::step_calls(adapter), 0u);
    EXPECT_EQ(result->stats.stopped_early_runs, 4u);
    EXPECT_EQ(result->stats.wall_time_budget_hits, 4u);
    EXPECT_EQ(result->stats.iterations, 0u);
    // Every run ends with the same unpolished first seed, so the tie goes to the first run and its
    // single-entry beam.
    EXPECT_EQ(result->best_tour.order(), seeds.front().order());
    ASSERT_EQ(result->beam.size(), 1u);
    EXPECT_EQ(result->beam.front().seq, 0u);
}

// A sleeping step makes the limit expire in the middle of the runs: each run
// counts its stop once, whichever check saw it first.
TEST(RunSearch, SleepingAdapterStopsEveryRunOnce) {
    // With 2 ms per step and a 60 ms limit, the 1000 iterations per run cannot all finish. This is
    // checked with one run thread and with three.
    testing::ToyOptions sleepy;
    sleepy.step_sleep = std::chrono::milliseconds(2);
    for (std::uint64_t run_workers : {1u, 3u}) {
        SCOPED_TRACE(run_workers);
        const ToyAdapter adapter = ToyAdapter::random_euclidean(12, 4, sleepy);
        const auto seeds = adapter.random_tours(2, 1);
        EngineConfig config = small_config();
        config.iterations = 1000;
        config.set_worker_counts(run_workers, 2);
        config.max_seconds = MaxDuration{0, 60'000'000};  // 60 ms
        auto result = run_search(adapter, seeds, config);
        ASSERT_TRUE(result.has_value());
        // Exactly three, one per run of small_config, even though the start, the loop and the
        // finish may each see the expired limit.
        EXPECT_EQ(result->stats.stopped_early_runs, 3u);
        EXPECT_EQ(result->stats.wall_time_budget_hits, 3u);
        EXPECT_LT(result->stats.iterations, 3u * 1000u);
    }
}

// With a step that never improves the run stagnates: kick phases follow every
// no_improvement_limit iterations, fail, and every third failure restarts.
TEST(RunSearch, NeverImprovingAdapterDrivesKickPhasesAndRestarts) {
    // On a flat problem with a step that never improves, every tour costs the same, so nothing
    // beats the starting best, and a limit of 1 starts a kick phase after each iteration without
    // improvement.
    const ToyAdapter adapter = ToyAdapter::flat(20, testing::never_improving());
    const auto seeds = adapter.random_tours(3, 2);
    EngineConfig config = small_config();
    config.runs = 1;
    config.iterations = 20;
    config.no_improvement_limit = 1;
    auto result = run_search(adapter, seeds, config);
    ASSERT_TRUE(result.has_value());
    const RunStats& s = result->stats;
    // More than three kick phases, at least three of them failed, so at least one restart. With no
    // time limit, all 20 iterations run and the only global-best update is the starting one.
    EXPECT_GT(s.kick_phases, 3u);
    EXPECT_GE(s.failed_kick_phases, 3u);
    EXPECT_GE(s.restarts, 1u);
    EXPECT_GT(s.kick_candidates, 0u);
    EXPECT_EQ(s.iterations, 20u);
    EXPECT_EQ(s.stopped_early_runs, 0u);
    EXPECT_EQ(s.global_best_updates, 1u);
}

// Hides ToyAdapter's step with one that throws on every call.
struct ThrowingStep : ToyAdapter {
    using ToyAdapter::ToyAdapter;
    LocalSearchOutcome lkh_search_step(const quelmar::Tour&, const LocalSearchRequest&) const {
        throw std::runtime_error("step failed");
    }
};

// With two run threads the exception is raised inside a worker thread, and the process must die
// with the engine's panic message. The threadsafe death-test style re-executes the test binary for
// the child, so the threads start in a fresh process.
TEST(RunSearchDeathTest, PanickedRunThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ToyAdapter toy = ToyAdapter::random_euclidean(10, 1);
    const ThrowingStep adapter(toy.metric());
    EngineConfig config = small_config();
    config.set_worker_counts(2, 1);
    EXPECT_DEATH((void)run_search(adapter, toy.random_tours(1, 1), config),
                 "parallel kolvane run panicked");
}

// All three runs tie, so the winner is run 0. Its score is the seed's negated cost, and its
// configuration summary carries small_config's beam width of 4.
TEST(RunSearch, EqualBestScoresGoToTheLowerRun) {
    // A three-node problem has one tour: every run ends with the same score.
    const ToyAdapter adapter = ToyAdapter::random_euclidean(3, 1);
    EngineConfig config = small_config();
    config.runs = 3;
    config.iterations = 2;
    auto seeds = adapter.random_tours(1, 1);
    auto result = run_search(adapter, seeds, config);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stats.runs, 3u);
    EXPECT_EQ(result->best_score, -seeds.front().cost());
    EXPECT_EQ(result->stats.winner_summary.beam_width, 4u);
}

// Runs whose best tours differ but cost the same: on a flat problem every tour
// costs the same, and the scripted seed polish gives each run a tour of its
// own, which no later tour beats. The lowest run's tour and beam come back,
// whether the runs share one thread or not.
TEST(RunSearch, EqualBestScoresAmongDifferentToursGoToTheLowerRun) {
    // The scripted adapter with tour_per_run gives each run's seed polish a different tour of
    // equal cost.
    testing::ScriptedAdapter adapter(ToyAdapter::flat(10).metric(), testing::never_improving());
    adapter.tour_per_run = true;
    const std::vector<quelmar::Tour> seeds = {adapter.identity_tour()};
    EngineConfig config = small_config();
    config.runs = 3;
    config.iterations = 3;

    // run_one is called directly for runs 0 and 2 with the normalized configuration. This shows
    // that the runs' best tours really differ in hash but tie in score, and it pins the tour the
    // script gives run 0.
    const EngineConfig normalized = config.normalized();
    const RunOutcome first = run_one(adapter, seeds, normalized, 0, Clock::now());
    const RunOutcome last = run_one(adapter, seeds, normalized, 2, Clock::now());
    ASSERT_EQ(first.best.score, last.best.score);
    ASSERT_NE(first.best.tour_hash, last.best.tour_hash);
    ASSERT_EQ(first.best.tour_hash, adapter.reversed(seeds[0], 2).edge_hash());

    // Whether the runs share one thread or use three, the result must be run 0's tour and its
    // beam, entry for entry.
    for (std::uint64_t run_workers : {1u, 3u}) {
        SCOPED_TRACE(run_workers);
        config.set_worker_counts(run_workers, 1);
        auto result = run_search(adapter, seeds, config);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->best_score, first.best.score);
        EXPECT_EQ(result->best_tour.edge_hash(), first.best.tour_hash);
        ASSERT_EQ(result->beam.size(), first.beam.size());
        for (std::size_t k = 0; k < first.beam.size(); ++k) {
            EXPECT_EQ(result->beam[k].tour_hash, first.beam[k].tour_hash);
        }
    }
}

// The best run is the first one strictly better than every earlier run; its
// tour, beam, score and configuration summary are the ones returned.
TEST(RunSearch, MergeTakesTheFirstStrictlyBetterRun) {
    // merge_outcomes is driven directly with hand-built outcomes, so only its choice of winner is
    // under test.
    const ToyAdapter adapter = ToyAdapter::random_euclidean(8, 4);
    struct Case {
        std::string_view name;
        std::vector<std::int64_t> scores;
        std::size_t winner;
    };
    // Only a strictly higher score replaces the winner. For example, in -100, -90, -95, -90, -80,
    // the winner moves to run 1, stays there through the equal -90, and moves to run 4 at -80.
    const Case cases[] = {
        {"all equal", {-100, -100, -100}, 0},
        {"a later better run, then its equal", {-110, -100, -100}, 1},
        {"equal best runs around a worse one", {-50, -60, -50}, 0},
        {"the last run is best", {-100, -90, -95, -90, -80}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RunOutcome> outcomes;
        std::vector<quelmar::Tour> tours;
        for (std::size_t k = 0; k < c.scores.size(); ++k) {
            RunOutcome o;
            o.stats.runs = 1;
            // A distinct beam width per run tags each configuration, so winner_summary shows whose
            // configuration was kept.
            o.config.beam_width = 10 + k;
            o.best.tour = adapter.random_tour(k + 1);
            o.best.score = c.scores[k];
            // A single-entry beam whose position equals the run index identifies whose beam was
            // returned.
            EliteEntry e = o.best;
            e.seq = k;
            o.beam = {e};
            o.run_index = k;
            tours.push_back(o.best.tour);
            outcomes.push_back(std::move(o));
        }
        const EngineResult r = merge_outcomes(std::move(outcomes));
        EXPECT_EQ(r.best_score, c.scores[c.winner]);
        EXPECT_EQ(r.best_tour.order(), tours[c.winner].order());
        ASSERT_EQ(r.beam.size(), 1u);
        EXPECT_EQ(r.beam[0].seq, c.winner);
        EXPECT_EQ(r.stats.winner_summary.beam_width, 10 + c.winner);
        // The merged run count sums the one run recorded per outcome.
        EXPECT_EQ(r.stats.runs, c.scores.size());
    }
}

}  // namespace
}  // namespace kolvane
