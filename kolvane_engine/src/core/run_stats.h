// RunStats: every counter and timer of an engine run. Counters are u64,
// timers u128 nanosecond totals. One table (stats_table::kFields) lists every field
// with its merge rule and, for the fields the solve document shows, its
// diagnostics key; the merge and both output lists are read from it. Most
// fields merge as plain wrapping sums (never saturated); the largest step gain
// is a signed maximum, the fingerprint the first non-zero, the archive figures
// maxima and the winner summary is copied from a side that carries one. A
// record belongs to one thread at a time; there is no lock in it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

    // Whether a run set it: a normalised beam width is never 0.
    [[nodiscard]] bool present() const { return beam_width != 0; }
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
    std::uint64_t local_search_calls = 0;
    std::uint64_t scout_evaluations = 0;  // Seed and Scout steps
    std::uint64_t intensify_evaluations = 0;
    std::uint64_t final_polish_evaluations = 0;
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

    // Adds `from` into this record by the table's merge rules; `from` is unchanged.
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

// How a field of two records combines in RunStats::merge.
enum class MergeRule : std::uint8_t {
    Sum,            // wrapping sum; maps and arrays entry by entry, absent keys inserted
    Maximum,        // the larger value
    SignedMaximum,  // the larger of two optional values; an absent one loses
    FirstNonZero,   // this record's value unless it is 0
    Carried,        // the other record's value when it carries one (WinnerSummary::present)
};

namespace stats_table {

// One field of RunStats with its merge rule and, when the solve document shows
// it, its diagnostics key: a u64 counter shows as a "stats_" key, a u128 timer
// as a "timing_" key in seconds.
template <auto Member, MergeRule Rule>
struct Field {
    using Value = std::remove_cvref_t<decltype(std::declval<const RunStats&>().*Member)>;
    static constexpr auto kMember = Member;
    static constexpr MergeRule kRule = Rule;
    std::string_view key;  // empty: not in the document
};

template <auto Member>
using Sum = Field<Member, MergeRule::Sum>;
template <auto Member>
using Maximum = Field<Member, MergeRule::Maximum>;
template <auto Member>
using SignedMaximum = Field<Member, MergeRule::SignedMaximum>;
template <auto Member>
using FirstNonZero = Field<Member, MergeRule::FirstNonZero>;
template <auto Member>
using Carried = Field<Member, MergeRule::Carried>;

// Every field of RunStats, in declaration order; the shown ones in the
// document's key order.
inline constexpr auto kFields = std::tuple{
    SignedMaximum<&RunStats::largest_gain>{},
    Sum<&RunStats::kick_target_total>{},
    Sum<&RunStats::kick_distance_total>{},
    Sum<&RunStats::learning_influences>{},
    Sum<&RunStats::layer_calls>{},
    Sum<&RunStats::withheld_recommendations>{},
    Sum<&RunStats::backed_recommendations>{},
    Sum<&RunStats::seed_phase_ns>{},
    Sum<&RunStats::candidate_construction_ns>{"timing_candidate_construction_seconds"},
    Sum<&RunStats::scout_local_search_ns>{"timing_scout_local_search_seconds"},
    Sum<&RunStats::intensify_local_search_ns>{"timing_intensify_local_search_seconds"},
    Sum<&RunStats::selection_ns>{},
    Sum<&RunStats::layer_ns>{},
    Sum<&RunStats::kick_phase_ns>{},
    Sum<&RunStats::hold_ns>{},
    Sum<&RunStats::recombination_ns>{},
    Sum<&RunStats::final_polish_ns>{"timing_final_polish_seconds"},
    Sum<&RunStats::parallel_overhead_ns>{"timing_parallel_overhead_seconds"},
    Sum<&RunStats::runs>{"stats_runs"},
    Sum<&RunStats::iterations>{"stats_iterations"},
    FirstNonZero<&RunStats::fingerprint>{},
    Sum<&RunStats::stopped_early_runs>{"stats_stopped_early_runs"},
    Sum<&RunStats::wall_time_budget_hits>{"stats_wall_time_budget_hits"},
    Sum<&RunStats::candidate_limit_hits>{},
    Sum<&RunStats::evaluation_budget_hits>{},
    Sum<&RunStats::candidate_states>{"stats_candidate_states"},
    Sum<&RunStats::local_search_calls>{"stats_local_search_calls"},
    Sum<&RunStats::scout_evaluations>{"stats_scout_evaluations"},
    Sum<&RunStats::intensify_evaluations>{"stats_intensify_evaluations"},
    Sum<&RunStats::final_polish_evaluations>{"stats_final_polish_evaluations"},
    Sum<&RunStats::accepted_moves>{"stats_accepted_moves"},
    Sum<&RunStats::failed_moves>{},
    Sum<&RunStats::step_counters>{},
    Sum<&RunStats::step_timer_counts>{},
    Sum<&RunStats::step_timer_nanos>{},
    Sum<&RunStats::kick_phases>{},
    Sum<&RunStats::kick_candidates>{},
    Sum<&RunStats::failed_kick_phases>{},
    Sum<&RunStats::restarts>{},
    Sum<&RunStats::reinjected_entries>{},
    Sum<&RunStats::accepted_worse>{},
    Sum<&RunStats::escalated_acceptances>{},
    Sum<&RunStats::rejected_states>{},
    Sum<&RunStats::chain_successes>{},
    Sum<&RunStats::level_changes>{},
    Sum<&RunStats::global_best_updates>{"stats_global_best_updates"},
    Sum<&RunStats::visit_influenced_layers>{},
    Sum<&RunStats::duplicate_states>{},
    Sum<&RunStats::new_basin_entries>{},
    Sum<&RunStats::basin_hits>{},
    Sum<&RunStats::seen_hits>{},
    Sum<&RunStats::seen_kick_states>{},
    Sum<&RunStats::kept_children>{},
    Sum<&RunStats::duplicate_hashes>{},
    Sum<&RunStats::learning_counters>{},
    Sum<&RunStats::learning_tallies>{},
    Carried<&RunStats::winner_summary>{},
    Sum<&RunStats::move_totals_sum>{},
    Sum<&RunStats::move_totals>{},
    Sum<&RunStats::parents_expanded>{},
    Sum<&RunStats::candidates_constructed>{},
    Sum<&RunStats::recombination_calls>{},
    Sum<&RunStats::recombination_produced>{},
    Sum<&RunStats::recombination_produce_calls>{},
    Sum<&RunStats::op_totals>{},
    Sum<&RunStats::bucket_totals>{},
    Maximum<&RunStats::archive_length>{},
    Maximum<&RunStats::archive_diversity>{},
    Maximum<&RunStats::archive_niches>{},
    Sum<&RunStats::parallel_candidate_batches>{"stats_parallel_candidate_batches"},
    Sum<&RunStats::parallel_candidate_jobs>{"stats_parallel_candidate_jobs"},
    Sum<&RunStats::common_edge_tours>{},
    Sum<&RunStats::common_edge_count>{},
};

template <class F>
using ValueOf = typename std::remove_cvref_t<F>::Value;

// Number of table fields of type `T` with a diagnostics key.
template <class T>
constexpr std::size_t shown_count() {
    return std::apply(
        [](const auto&... field) {
            return (std::size_t{0} + ... +
                    (std::is_same_v<ValueOf<decltype(field)>, T> && !field.key.empty() ? 1 : 0));
        },
        kFields);
}

// Whether the key of every shown field of type `T` starts with `prefix`.
template <class T>
constexpr bool keys_start_with(std::string_view prefix) {
    return std::apply(
        [&](const auto&... field) {
            return (... && (!std::is_same_v<ValueOf<decltype(field)>, T> || field.key.empty() ||
                            field.key.starts_with(prefix)));
        },
        kFields);
}
static_assert(keys_start_with<std::uint64_t>("stats_") && keys_start_with<u128>("timing_"));

}  // namespace stats_table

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
inline constexpr std::size_t kStatsCounterOutputs = stats_table::shown_count<std::uint64_t>();
inline constexpr std::size_t kStatsTimingOutputs = stats_table::shown_count<u128>();

// The "stats_" keys with their values, in output order.
[[nodiscard]] std::array<StatsCounterOutput, kStatsCounterOutputs> stats_counter_outputs(
    const RunStats& stats);
// The "timing_" keys with their values in seconds, in output order (after
// the "stats_" keys).
[[nodiscard]] std::array<StatsTimingOutput, kStatsTimingOutputs> stats_timing_outputs(
    const RunStats& stats);

}  // namespace kolvane
