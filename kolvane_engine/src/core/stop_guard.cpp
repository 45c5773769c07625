/*
 * Decides whether a run must stop and counts that run's first stop. reason_at tests the time
 * limit, then the evaluation budget, then optionally the candidate-state limit, and returns the
 * first that fires. The two check_*_at methods pair it with note_stop. guard_now reads a
 * process-wide atomic clock pointer that tests may set, or Clock::now when it is null.
 */
#include "core/stop_guard.h"

#include <atomic>

#include "util/checked.h"

namespace kolvane {

namespace {

std::atomic<Clock::time_point (*)()> g_test_clock{nullptr};

}  // namespace

void set_stop_guard_clock(Clock::time_point (*now)()) { g_test_clock.store(now); }

Clock::time_point StopGuard::guard_now() {
    if (auto* now = g_test_clock.load(std::memory_order_relaxed)) return now();
    return Clock::now();
}

bool time_limit_reached(Clock::duration elapsed, const MaxDuration& limit) {
    // A negative elapsed time is treated as zero, so it never counts as spent.
    if (elapsed.count() < 0) elapsed = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // The split matches MaxDuration's seconds/nanos pair. For example, 2.5 s against the limit {2,
    // 500000000} gives equal seconds and nanos 500000000 >= 500000000, so the limit counts as
    // reached.
    const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    if (secs != limit.seconds) return secs > limit.seconds;
    return nanos >= limit.nanos;
}

std::optional<StopReason> StopGuard::reason_at(Clock::time_point now, const EngineConfig& config,
                                               const RunStats& stats,
                                               bool with_candidate_limit) const {
    if (config.max_seconds && time_limit_reached(now - start, *config.max_seconds)) {
        return StopReason::WallTime;
    }
    if (config.evaluation_budget) {
        // The three counters are summed with saturation, so a huge total stays at the u64 maximum
        // instead of wrapping below the budget.
        std::uint64_t spent = quelmar::sat_add_u64(
            quelmar::sat_add_u64(stats.scout_evaluations, stats.intensify_evaluations),
            stats.final_polish_evaluations);
        if (spent >= *config.evaluation_budget) return StopReason::EvaluationBudget;
    }
    if (with_candidate_limit && config.candidate_state_limit &&
        stats.candidate_states >= *config.candidate_state_limit) {
        return StopReason::CandidateLimit;
    }
    return std::nullopt;
}

void StopGuard::note_stop(StopReason reason, RunStats& stats) {
    // Later stops of the same guard still make the checks return true, but they add nothing to the
    // counters.
    if (stopped) return;
    stopped = true;
    stats.stopped_early_runs += 1;
    switch (reason) {
        case StopReason::WallTime:
            stats.wall_time_budget_hits += 1;
            break;
        case StopReason::CandidateLimit:
            stats.candidate_limit_hits += 1;
            break;
        case StopReason::EvaluationBudget:
            stats.evaluation_budget_hits += 1;
            break;
    }
}

bool StopGuard::check_at(Clock::time_point now, const EngineConfig& config, RunStats& stats) {
    auto reason = reason_at(now, config, stats, true);
    if (!reason) return false;
    note_stop(*reason, stats);
    return true;
}

bool StopGuard::check_time_and_budget_at(Clock::time_point now, const EngineConfig& config,
                                         RunStats& stats) {
    auto reason = reason_at(now, config, stats, false);
    if (!reason) return false;
    note_stop(*reason, stats);
    return true;
}

}  // namespace kolvane
