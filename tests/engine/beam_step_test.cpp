/*
 * Tests beam_step, which runs one local-search phase over a list of beam states and returns the
 * searched states, together with batch_worker_count. Each Fixture owns the config, stop guard,
 * stats and RNG word, and its params bind them, so the tests read f.rng and f.stats after a call
 * to see what beam_step drew and counted. The cases cover empty input and a spent time budget,
 * duplicate tours merging into one job, parallel batches matching inline evaluation, a throwing
 * step ending the process, and how many batch threads are chosen.
 */
#include "core/beam_step.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "engine/run_test_support.h"

namespace kolvane {
namespace {

using testing::ToyAdapter;

// Wraps each tour in a state whose other fields are fixed, so a test can check what beam_step
// leaves unchanged.
std::vector<BeamState> states_of(const std::vector<quelmar::Tour>& tours) {
    std::vector<BeamState> out;
    for (const auto& t : tours) {
        BeamState s;
        s.tour = t;
        // Marker value that out[0].parent_tour_hash is compared against later, which shows that
        // only the tour is replaced.
        s.parent_tour_hash = 7;
        out.push_back(std::move(s));
    }
    return out;
}

struct Fixture {
    ToyAdapter adapter = ToyAdapter::random_euclidean(14, 21);
    EngineConfig config = EngineConfig{}.normalized();
    StopGuard guard{Clock::now()};
    RunStats stats;
    // Seed that the tests compare f.rng against: an unchanged value means no draw was taken.
    std::uint64_t rng = 0x1234567;

    // A phase of `kind` on run 0, iteration 0, without stagnation.
    BeamStepParams params(LocalSearchKind kind) {
        return BeamStepParams{.config = config,
                              .guard = guard,
                              .run_index = 0,
                              .iteration = 0,
                              .stagnation = 0,
                              .kind = kind,
                              .rng = rng,
                              .stats = stats};
    }
};

TEST(BeamStep, EmptyInputOrSpentTimeDrawsNothing) {
    Fixture f;
    EXPECT_TRUE(beam_step(f.adapter, {}, f.params(LocalSearchKind::Scout)).empty());
    // Empty input returns before drawing a seed or flagging an early stop.
    EXPECT_EQ(f.rng, 0x1234567u);
    EXPECT_EQ(f.stats.stopped_early_runs, 0u);

    // A zero budget makes the guard report the time as spent before any job runs.
    f.config.max_seconds = MaxDuration{0, 0};
    auto tours = f.adapter.random_tours(2, 3);
    // Two calls with the budget spent still leave stopped_early_runs and wall_time_budget_hits at
    // 1, so each counter is bumped only once per run.
    for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_TRUE(
            beam_step(f.adapter, states_of(tours), f.params(LocalSearchKind::Scout)).empty());
    }
    EXPECT_EQ(f.rng, 0x1234567u);
    EXPECT_EQ(f.stats.stopped_early_runs, 1u);
    EXPECT_EQ(f.stats.wall_time_budget_hits, 1u);
    // The adapter was never asked for a search step.
    EXPECT_EQ(testing::step_calls(f.adapter), 0u);
}

TEST(BeamStep, DuplicatesBecomeOneJob) {
    Fixture f;
    auto tour = f.adapter.random_tour(3);
    BeamStepParams params = f.params(LocalSearchKind::Intensify);
    params.run_index = 2;
    params.iteration = 5;
    params.stagnation = 1;
    // Three identical tours give 2 duplicate_states and duplicate_hashes, and a single candidate
    // and search call.
    auto out = beam_step(f.adapter, states_of({tour, tour, tour}), params);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(f.stats.duplicate_states, 2u);
    EXPECT_EQ(f.stats.duplicate_hashes, 2u);
    EXPECT_EQ(f.stats.candidate_states, 1u);
    EXPECT_EQ(f.stats.local_search_calls, 1u);
    EXPECT_EQ(f.stats.intensify_evaluations, 1u);
    // Exactly one xorshift draw is taken for the single job, and it becomes the seed in that job's
    // request.
    std::uint64_t expected_rng = 0x1234567;
    const std::uint64_t draw = quelmar::xorshift_next(expected_rng);
    EXPECT_EQ(f.rng, expected_rng);
    const auto log = testing::sorted_requests(f.adapter);
    ASSERT_EQ(log.size(), 1u);
    // The request carries run 2, iteration 5 and stagnation 1 from the params.
    EXPECT_EQ(log[0], (LocalSearchRequest{2, 5, 0, 1, draw, LocalSearchKind::Intensify}));
    EXPECT_EQ(out[0].parent_tour_hash, 7u);  // only the tour is replaced
    // The searched tour may match the input but never costs more.
    EXPECT_LE(out[0].tour.cost(), tour.cost());
}

// Five jobs on three batch threads (buckets {0,3}, {1,4}, {2}) give the same
// requests, states and counters as inline evaluation.
TEST(BeamStep, ParallelBatchEqualsInline) {
    struct Outcome {
        std::vector<std::uint64_t> hashes;
        std::vector<LocalSearchRequest> log;
        std::uint64_t rng;
        RunStats stats;
    };
    // Builds a fresh fixture for each mode, so both runs start from the same tours, seed and
    // counters; a count of 1 means inline evaluation.
    auto run = [](std::uint64_t batch_workers) {
        Fixture f;
        f.config.set_worker_counts(1, batch_workers);
        auto tours = f.adapter.random_tours(5, 8);
        BeamStepParams params = f.params(LocalSearchKind::Kick);
        params.run_index = 1;
        params.iteration = 3;
        auto out = beam_step(f.adapter, states_of(tours), params);
        // The request log is sorted so the order in which threads finish does not change the
        // comparison.
        Outcome o{{}, testing::sorted_requests(f.adapter), f.rng, f.stats};
        for (const auto& s : out) o.hashes.push_back(s.tour.edge_hash());
        return o;
    };
    const Outcome inline_run = run(1);
    const Outcome parallel = run(3);
    EXPECT_EQ(parallel.hashes, inline_run.hashes);
    EXPECT_EQ(parallel.log, inline_run.log);
    EXPECT_EQ(parallel.rng, inline_run.rng);
    EXPECT_EQ(inline_run.stats.parallel_candidate_batches, 0u);
    EXPECT_EQ(inline_run.stats.parallel_overhead_ns, 0u);
    EXPECT_EQ(parallel.stats.parallel_candidate_batches, 1u);
    EXPECT_EQ(parallel.stats.parallel_candidate_jobs, 5u);
    // These counters must agree whether or not the jobs ran on batch threads.
    for (const auto* s : {&inline_run.stats, &parallel.stats}) {
        EXPECT_EQ(s->candidate_states, 5u);
        EXPECT_EQ(s->intensify_evaluations, 5u);  // Kick jobs count as intensify work
        EXPECT_EQ(s->scout_evaluations, 0u);
        EXPECT_EQ(s->step_counter(testing::kToyStepCalls), 5u);
    }
}

// A step that throws on a batch thread ends the process with the fixed text.
struct ThrowingStep : ToyAdapter {
    using ToyAdapter::ToyAdapter;
    LocalSearchOutcome lkh_search_step(const quelmar::Tour&, const LocalSearchRequest&) const {
        throw std::runtime_error("step failed");
    }
};

TEST(BeamStepDeathTest, PanickedBatchThreadEndsTheProcess) {
    // beam_step starts threads inside the death statement, which calls for the threadsafe
    // death-test style.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ToyAdapter toy = ToyAdapter::random_euclidean(10, 1);
    // Built on the toy's metric so the toy's random tours fit this adapter.
    const ThrowingStep adapter(toy.metric());
    EngineConfig config = EngineConfig{}.normalized();
    // Two batch workers and two tours put the throwing step on a batch thread instead of running
    // it inline.
    config.set_worker_counts(1, 2);
    EXPECT_DEATH(
        {
            StopGuard guard{Clock::now()};
            RunStats stats;
            std::uint64_t rng = 1;
            (void)beam_step(adapter, states_of(toy.random_tours(2, 1)),
                            BeamStepParams{.config = config,
                                           .guard = guard,
                                           .run_index = 0,
                                           .iteration = 0,
                                           .stagnation = 0,
                                           .kind = LocalSearchKind::Scout,
                                           .rng = rng,
                                           .stats = stats});
        },
        "parallel candidate batch panicked");
}

TEST(BeamStep, WorkerCountFollowsTheBatchBit) {
    EngineConfig c;
    c.set_worker_counts(4, 1);  // run workers only
    // A batch count of 1 gives one thread, whatever the run count.
    EXPECT_EQ(batch_worker_count(c, 10), 1u);
    c.set_worker_counts(1, 3);  // mode 2 carries the batch count in run_workers too
    EXPECT_EQ(batch_worker_count(c, 10), 3u);
    // The thread count is capped by the job count: one job gives one thread and, below, 6 workers
    // with 4 jobs give 4.
    EXPECT_EQ(batch_worker_count(c, 1), 1u);
    c.set_worker_counts(2, 6);
    EXPECT_EQ(batch_worker_count(c, 4), 4u);
}

}  // namespace
}  // namespace kolvane
