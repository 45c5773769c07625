/*
 * Checks the results of EngineConfig::normalized, its default values, set_worker_counts and
 * MaxDuration::from_seconds_f64 through table-driven cases. Each table row runs under SCOPED_TRACE
 * so a failing expectation names its row.
 */
#include "core/engine_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

namespace kolvane {
namespace {

// Slots must end at most one below the width, and the width is raised from 0 to 1 before that
// limit applies. So width 4 with 5 slots gives 3, and width 0 with 9 slots gives width 1 with 0
// slots.
TEST(EngineConfig, NormalizedClampsEliteSlotsBelowBeamWidth) {
    struct Case {
        std::string_view name;
        std::uint64_t beam_width, slots;
        std::uint64_t want_width, want_slots;
    };
    const Case cases[] = {
        {"width 1 slots 1", 1, 1, 1, 0}, {"width 0 slots 0", 0, 0, 1, 0},
        {"width 4 slots 5", 4, 5, 4, 3}, {"width 4 slots 2", 4, 2, 4, 2},
        {"width 0 slots 9", 0, 9, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig cfg;
        cfg.beam_width = c.beam_width;
        cfg.beam_elite_slots = c.slots;
        EngineConfig n = cfg.normalized();
        EXPECT_EQ(n.beam_width, c.want_width);
        EXPECT_EQ(n.beam_elite_slots, c.want_slots);
    }
}

// Zero stays a legal value for the five fields checked after the loop. Every other zeroed count
// must come back as 1.
TEST(EngineConfig, NormalizedRaisesZeroCountsButNotEliteCapacity) {
    EngineConfig cfg;
    cfg.runs = cfg.iterations = cfg.no_improvement_limit = cfg.beam_width = 0;
    cfg.candidates_per_state = cfg.moves_per_candidate = cfg.signature_edges = 0;
    cfg.reorder_period = cfg.scout_budget = cfg.intensify_budget = cfg.kick_strength = 0;
    cfg.basin_capacity = 0;
    cfg.elite_capacity = 0;
    cfg.recombination_candidate_limit = 0;
    cfg.max_kick_level = 0;
    cfg.restart_after_failed_kicks = 0;
    cfg.seed = 0;
    const EngineConfig n = cfg.normalized();
    for (std::uint64_t v :
         {n.runs, n.iterations, n.no_improvement_limit, n.beam_width, n.candidates_per_state,
          n.moves_per_candidate, n.signature_edges, n.reorder_period, n.scout_budget,
          n.intensify_budget, n.kick_strength, n.basin_capacity}) {
        EXPECT_EQ(v, 1U);
    }
    EXPECT_EQ(n.elite_capacity, 0U);
    EXPECT_EQ(n.recombination_candidate_limit, 0U);
    EXPECT_EQ(n.max_kick_level, 0U);
    EXPECT_EQ(n.restart_after_failed_kicks, 0U);
    EXPECT_EQ(n.seed, 0U);
    // The input is unchanged.
    EXPECT_EQ(cfg.runs, 0U);
}

// The tolerance must come out as a non-negative, non-NaN value. Positive values pass through
// unchanged.
TEST(EngineConfig, NormalizedToleranceAndPerMillionValues) {
    struct Case {
        std::string_view name;
        double tolerance;
        double want;
    };
    const Case cases[] = {
        {"negative", -0.25, 0.0},
        {"negative zero", -0.0, 0.0},
        {"nan", std::numeric_limits<double>::quiet_NaN(), 0.0},
        {"positive", 0.025, 0.025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig cfg;
        cfg.acceptance_tolerance = c.tolerance;
        const double got = cfg.normalized().acceptance_tolerance;
        EXPECT_EQ(got, c.want);
        // Needed beside the equality check because -0.0 == 0.0 holds. Only signbit tells a
        // negative zero left in place from a true +0.0.
        EXPECT_FALSE(std::signbit(got));
    }

    // The per-million fields are held to the range 1 to 1'000'000. Zero rises to 1, two million
    // falls to one million, and exactly one million is kept.
    EngineConfig cfg;
    cfg.level_threshold_ppm = 0;
    cfg.share_ppm = 1'000'000;
    cfg.kick_share_ppm = 2'000'000;
    const EngineConfig n = cfg.normalized();
    EXPECT_EQ(n.level_threshold_ppm, 1U);
    EXPECT_EQ(n.share_ppm, 1'000'000U);
    EXPECT_EQ(n.kick_share_ppm, 1'000'000U);
}

TEST(EngineConfig, DefaultsCarryTheFixedConstants) {
    const EngineConfig cfg;
    EXPECT_EQ(cfg.max_kick_level, 4U);
    EXPECT_EQ(cfg.restart_after_failed_kicks, 3U);
    EXPECT_EQ(cfg.basin_capacity, 4096U);
    EXPECT_EQ(cfg.elite_capacity, 64U);
    EXPECT_EQ(cfg.level_threshold_ppm, 200'000U);
    EXPECT_EQ(cfg.share_ppm, 250'000U);
    EXPECT_EQ(cfg.kick_share_ppm, 500'000U);
    EXPECT_FALSE(cfg.candidate_state_limit.has_value());
    EXPECT_FALSE(cfg.evaluation_budget.has_value());
    EXPECT_FALSE(cfg.max_seconds.has_value());
    EXPECT_EQ(cfg.seed, 1U);
}

// The mode follows which of the two counts exceeds 1. With one run worker and several batch
// workers, run_workers takes the batch count rather than staying at 1.
TEST(EngineConfig, WorkerCountsGiveModeAndCounts) {
    struct Case {
        std::uint64_t run, batch;
        WorkerMode mode;
        std::uint64_t run_workers;
    };
    const Case cases[] = {
        {1, 1, WorkerMode::Sequential, 1},
        {4, 1, WorkerMode::RunWorkers, 4},
        {1, 3, WorkerMode::BatchWorkers, 3},  // batch count in both fields
        {2, 2, WorkerMode::RunAndBatchWorkers, 2},
    };
    for (const Case& c : cases) {
        // Labels the row as run count, then "x", then batch count, such as "2x2".
        SCOPED_TRACE(testing::Message() << c.run << "x" << c.batch);
        EngineConfig cfg;
        cfg.set_worker_counts(c.run, c.batch);
        EXPECT_EQ(cfg.worker_mode, c.mode);
        EXPECT_EQ(cfg.run_workers, c.run_workers);
        EXPECT_EQ(cfg.batch_workers, c.batch);
    }
    EXPECT_TRUE(has_run_workers(WorkerMode::RunAndBatchWorkers));
    EXPECT_FALSE(has_run_workers(WorkerMode::BatchWorkers));
    EXPECT_TRUE(has_batch_workers(WorkerMode::BatchWorkers));
}

// The result is whole seconds plus nanoseconds: 1.5 gives {1, 500'000'000}.
TEST(EngineConfig, MaxDurationFromSeconds) {
    EXPECT_EQ(MaxDuration::from_seconds_f64(1.5), (MaxDuration{1, 500'000'000}));
    EXPECT_EQ(MaxDuration::from_seconds_f64(86400.0), (MaxDuration{86400, 0}));
    EXPECT_EQ(MaxDuration::from_seconds_f64(0.1), (MaxDuration{0, 100'000'000}));
    // A subnormal positive input is below one nanosecond and truncates to zero. Negative and NaN
    // inputs also give zero.
    EXPECT_EQ(MaxDuration::from_seconds_f64(5e-324), (MaxDuration{0, 0}));
    EXPECT_EQ(MaxDuration::from_seconds_f64(-1.0), (MaxDuration{0, 0}));
    EXPECT_EQ(MaxDuration::from_seconds_f64(std::numeric_limits<double>::quiet_NaN()),
              (MaxDuration{0, 0}));
    // A value past the range of seconds saturates at UINT64_MAX instead of wrapping.
    EXPECT_EQ(MaxDuration::from_seconds_f64(1e30).seconds, UINT64_MAX);
    // A fraction that rounds up to a whole second carries.
    EXPECT_EQ(MaxDuration::from_seconds_f64(2.9999999999), (MaxDuration{3, 0}));
}

}  // namespace
}  // namespace kolvane
