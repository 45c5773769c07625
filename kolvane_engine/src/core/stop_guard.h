// StopGuard: answers "must this run stop now?" against the search's time
// limit (and the optional evaluation and candidate-state limits), and counts
// each run that stops early exactly once, with its reason. The tests are
// evaluated afresh on every call; the `stopped` flag only prevents a second
// count. The start instant is the one taken when the search began, shared by
// all runs, so the time limit bounds the whole search. One run, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/engine_config.h"
#include "core/run_stats.h"

namespace kolvane {

using Clock = std::chrono::steady_clock;

enum class StopReason : std::uint8_t {
    WallTime = 0,
    CandidateLimit = 1,
    EvaluationBudget = 2,
};

// For tests: the clock that check() and check_time_and_budget() read, so that
// a test decides when the time runs out; null restores Clock::now. Set it
// only while no search runs.
void set_stop_guard_clock(Clock::time_point (*now)());

// True when `elapsed` has reached the limit (equality counts as spent).
[[nodiscard]] bool time_limit_reached(Clock::duration elapsed, const MaxDuration& limit);

struct StopGuard {
    Clock::time_point start;
    bool stopped = false;

    // Full check: time limit, then evaluation budget, then candidate-state
    // limit. True when one fired; the first stop of the run is counted.
    bool check(const EngineConfig& config, RunStats& stats) {
        return check_at(guard_now(), config, stats);
    }
    // The same without the candidate-state limit.
    bool check_time_and_budget(const EngineConfig& config, RunStats& stats) {
        return check_time_and_budget_at(guard_now(), config, stats);
    }

    // The same at a given instant (for callers that already read the clock).
    bool check_at(Clock::time_point now, const EngineConfig& config, RunStats& stats);
    bool check_time_and_budget_at(Clock::time_point now, const EngineConfig& config,
                                  RunStats& stats);

    // Which test fires, without counting anything.
    [[nodiscard]] std::optional<StopReason> reason_at(Clock::time_point now,
                                                      const EngineConfig& config,
                                                      const RunStats& stats,
                                                      bool with_candidate_limit) const;
    // Counts a stop of this run once: stopped-run counter and reason counter.
    void note_stop(StopReason reason, RunStats& stats);

 private:
    // Clock::now, or the clock a test set.
    static Clock::time_point guard_now();
};

}  // namespace kolvane
