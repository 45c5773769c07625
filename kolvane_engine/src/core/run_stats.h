// RunStats: every counter and timer of an engine run. Counters are u64,
// timers u128 nanosecond totals. Records are merged with plain wrapping sums
// (never saturated), except the largest step gain (signed maximum), the
// fingerprint (first non-zero), the archive figures (maximum) and the winner
// summary (copied from a side that carries one). A record belongs to one
// thread at a time; there is no lock in it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "adapter/step_stats.h"
#include "core/engine_keys.h"
#include "operator_budget/op_stats.h"

namespace kolvane {

// Number of learning-memory counters carried in the statistics.
inline constexpr std::size_t kLearningCounterCount = 15;

// Configuration of the winning run, set by run_search.
struct WinnerSummary {
    std::uint64_t beam_width = 0;
    std::uint64_t candidates_per_state = 0;
    std::uint64_t kick_strength = 0;
    std::uint64_t no_improvement_limit = 0;
    bool learning_enabled = false;
    friend bool operator==(const WinnerSummary&, const WinnerSummary&) = default;
};

struct RunStats {
    std::optional<std::int64_t> largest_gain;  // largest local-search step gain
    u128 kick_target_total = 0;
    u128 kick_distance_total = 0;
    std::uint64_t learning_influences = 0;
    std::uint64_t layer_calls = 0;
    std::uint64_t withheld_recommendations = 0;
    std::uint64_t backed_recommendations = 0;
    u128 seed_phase_ns = 0;
    u128 candidate_construction_ns = 0;
    u128 scout_local_search_ns = 0;
    u128 intensify_local_search_ns = 0;  // Intensify and Kick jobs
    u128 selection_ns = 0;
    u128 layer_ns = 0;
    u128 kick_phase_ns = 0;
    u128 hold_ns = 0;
    u128 recombination_ns = 0;
    u128 final_polish_ns = 0;
    u128 parallel_overhead_ns = 0;
    std::uint64_t runs = 0;
    std::uint64_t iterations = 0;
    std::uint64_t fingerprint = 0;
    std::uint64_t stopped_early_runs = 0;
    std::uint64_t wall_time_budget_hits = 0;
    std::uint64_t candidate_limit_hits = 0;
    std::uint64_t evaluation_budget_hits = 0;
    std::uint64_t candidate_states = 0;
    std::uint64_t scout_evaluations = 0;  // Seed and Scout steps
    std::uint64_t intensify_evaluations = 0;
    std::uint64_t final_polish_evaluations = 0;
    std::uint64_t local_search_calls = 0;
    std::uint64_t accepted_moves = 0;
    std::uint64_t failed_moves = 0;
    IdCounters step_counters;
    IdCounters step_timer_counts;
    IdTimers step_timer_nanos;
    std::uint64_t kick_phases = 0;
    std::uint64_t kick_candidates = 0;
    std::uint64_t failed_kick_phases = 0;
    std::uint64_t restarts = 0;
    std::uint64_t reinjected_entries = 0;
    std::uint64_t accepted_worse = 0;
    std::uint64_t escalated_acceptances = 0;
    std::uint64_t rejected_states = 0;
    std::uint64_t chain_successes = 0;
    std::uint64_t level_changes = 0;
    std::uint64_t global_best_updates = 0;
    std::uint64_t visit_influenced_layers = 0;
    std::uint64_t duplicate_states = 0;
    std::uint64_t new_basin_entries = 0;
    std::uint64_t basin_hits = 0;
    std::uint64_t seen_hits = 0;
    std::uint64_t seen_kick_states = 0;
    std::uint64_t kept_children = 0;
    std::uint64_t duplicate_hashes = 0;  // grows exactly with duplicate_states
    // The learning memory's counters (see LearningMemory::exported_counters).
    std::array<std::uint64_t, kLearningCounterCount> learning_counters{};
    // Key tallies, those with >= 4 decisive samples, move tallies, those with >= 12.
    std::array<std::uint64_t, 4> learning_tallies{};
    WinnerSummary winner_summary;
    MoveStats move_totals_sum;  // the move totals summed over all keys
    std::map<MoveKey, MoveStats> move_totals;
    std::uint64_t parents_expanded = 0;
    std::uint64_t candidates_constructed = 0;
    std::uint64_t recombination_calls = 0;
    std::uint64_t recombination_produced = 0;
    std::uint64_t recombination_produce_calls = 0;
    std::map<OperatorKey, OpStats> op_totals;
    std::map<std::pair<OperatorKey, std::uint8_t>, OpStats> bucket_totals;
    std::uint64_t archive_length = 0;
    std::uint64_t archive_diversity = 0;
    std::uint64_t archive_niches = 0;
    std::uint64_t parallel_candidate_batches = 0;
    std::uint64_t parallel_candidate_jobs = 0;
    std::uint64_t common_edge_tours = 0;
    std::uint64_t common_edge_count = 0;

    // Adds `from` into this record by the merge rules; `from` is unchanged.
    void merge(const RunStats& from);
    // Folds one local-search step's statistics in: the largest gain and the
    // adapter's counter and timer maps. The step's evaluation and move counts
    // are the caller's to add.
    void merge_step(const StepStats& step);
    // An adapter counter summed so far (0 when never reported).
    [[nodiscard]] std::uint64_t step_counter(std::uint16_t id) const;
    // Both duplicate counters grow together.
    void add_duplicates(std::uint64_t n) {
        duplicate_states += n;
        duplicate_hashes += n;
    }
    friend bool operator==(const RunStats&, const RunStats&) = default;
};

// into[id] += value for every entry of `from`, inserting absent ids.
void merge_id_counters(IdCounters& into, const IdCounters& from);
void merge_id_counters(IdTimers& into, const IdTimers& from);

// A nanosecond total as seconds: the nearest f64, divided by 1e9.
[[nodiscard]] double nanos_to_seconds(u128 ns);

struct StatsCounterOutput {
    std::string_view key;
    std::uint64_t value;
};
struct StatsTimingOutput {
    std::string_view key;
    double seconds;
};
inline constexpr std::size_t kStatsCounterOutputs = 13;
inline constexpr std::size_t kStatsTimingOutputs = 5;

// The "stats_" keys with their values, in output order.
[[nodiscard]] std::array<StatsCounterOutput, kStatsCounterOutputs> stats_counter_outputs(
    const RunStats& stats);
// The "timing_" keys with their values in seconds, in output order (after
// the "stats_" keys).
[[nodiscard]] std::array<StatsTimingOutput, kStatsTimingOutputs> stats_timing_outputs(
    const RunStats& stats);

}  // namespace kolvane
