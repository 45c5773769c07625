#include "core/stop_guard.h"

#include <gtest/gtest.h>

namespace kolvane {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(StopGuard, TimeLimitReachedCountsEqualityAsSpent) {
    const MaxDuration limit{2, 500};
    EXPECT_FALSE(time_limit_reached(seconds(2) + nanoseconds(499), limit));
    EXPECT_TRUE(time_limit_reached(seconds(2) + nanoseconds(500), limit));
    EXPECT_TRUE(time_limit_reached(seconds(3), limit));
    EXPECT_FALSE(time_limit_reached(seconds(1) + nanoseconds(999'999'999), limit));
    EXPECT_TRUE(time_limit_reached(nanoseconds(0), MaxDuration{0, 0}));
    // A huge limit never overflows.
    EXPECT_FALSE(time_limit_reached(seconds(1'000'000), MaxDuration{UINT64_MAX, 999'999'999}));
}

TEST(StopGuard, ZeroLimitStopsAndCountsOnce) {
    EngineConfig cfg;
    cfg.max_seconds = MaxDuration{0, 0};
    RunStats stats;
    StopGuard guard{Clock::now(), false};
    EXPECT_TRUE(guard.check(cfg, stats));
    EXPECT_TRUE(guard.stopped);
    // A repeated check still answers stop but does not count again.
    EXPECT_TRUE(guard.check(cfg, stats));
    EXPECT_TRUE(guard.check_time_and_budget(cfg, stats));
    EXPECT_EQ(stats.stopped_early_runs, 1U);
    EXPECT_EQ(stats.wall_time_budget_hits, 1U);

    // Several runs each count their own stop once; merged they add up.
    RunStats total;
    for (int run = 0; run < 3; ++run) {
        RunStats s;
        StopGuard g{Clock::now(), false};
        g.check(cfg, s);
        g.check(cfg, s);
        total.merge(s);
    }
    EXPECT_EQ(total.stopped_early_runs, 3U);
    EXPECT_EQ(total.wall_time_budget_hits, 3U);
}

TEST(StopGuard, AbsentLimitNeverFires) {
    EngineConfig cfg;
    RunStats stats;
    const auto start = Clock::now();
    StopGuard guard{start, false};
    EXPECT_FALSE(guard.check_at(start + std::chrono::hours(1000), cfg, stats));
    EXPECT_FALSE(guard.stopped);
    EXPECT_EQ(stats.stopped_early_runs, 0U);
    EXPECT_EQ(stats.wall_time_budget_hits, 0U);
}

TEST(StopGuard, TestsRunInOrderAndStoppedFlagDoesNotStopByItself) {
    const auto start = Clock::now();
    EngineConfig cfg;
    cfg.max_seconds = MaxDuration{10, 0};
    cfg.evaluation_budget = 5;
    cfg.candidate_state_limit = 3;
    RunStats stats;
    stats.candidate_states = 3;
    StopGuard guard{start, false};
    // The time-and-budget test skips the candidate limit.
    EXPECT_FALSE(guard.check_time_and_budget_at(start, cfg, stats));
    EXPECT_TRUE(guard.check_at(start, cfg, stats));
    EXPECT_EQ(stats.candidate_limit_hits, 1U);

    // The evaluation budget comes before the candidate limit; the sum saturates.
    stats = RunStats{};
    stats.candidate_states = 3;
    stats.scout_evaluations = UINT64_MAX;
    stats.final_polish_evaluations = 2;
    StopGuard g2{start, false};
    EXPECT_EQ(g2.reason_at(start, cfg, stats, true), StopReason::EvaluationBudget);
    // Time comes first of all.
    EXPECT_EQ(g2.reason_at(start + seconds(10), cfg, stats, true), StopReason::WallTime);

    // A stopped guard answers afresh: no test fires, no stop.
    cfg.evaluation_budget.reset();
    cfg.candidate_state_limit.reset();
    StopGuard g3{start, true};
    EXPECT_FALSE(g3.check_at(start, cfg, stats));
}

}  // namespace
}  // namespace kolvane
