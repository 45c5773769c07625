#include "core/run_stats.h"

#include <algorithm>

namespace kolvane {

namespace {

std::optional<std::int64_t> max_gain(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

template <class Map>
void merge_map_sum(Map& into, const Map& from) {
    for (const auto& [key, value] : from) into[key].add(value);
}

}  // namespace

void merge_id_counters(IdCounters& into, const IdCounters& from) {
    for (const auto& [id, value] : from) into[id] += value;
}

void merge_id_counters(IdTimers& into, const IdTimers& from) {
    for (const auto& [id, value] : from) into[id] += value;
}

void RunStats::merge(const RunStats& f) {
    largest_gain = max_gain(largest_gain, f.largest_gain);
    kick_target_total += f.kick_target_total;
    kick_distance_total += f.kick_distance_total;
    learning_influences += f.learning_influences;
    layer_calls += f.layer_calls;
    withheld_recommendations += f.withheld_recommendations;
    backed_recommendations += f.backed_recommendations;
    seed_phase_ns += f.seed_phase_ns;
    candidate_construction_ns += f.candidate_construction_ns;
    scout_local_search_ns += f.scout_local_search_ns;
    intensify_local_search_ns += f.intensify_local_search_ns;
    selection_ns += f.selection_ns;
    layer_ns += f.layer_ns;
    kick_phase_ns += f.kick_phase_ns;
    hold_ns += f.hold_ns;
    recombination_ns += f.recombination_ns;
    final_polish_ns += f.final_polish_ns;
    parallel_overhead_ns += f.parallel_overhead_ns;
    runs += f.runs;
    iterations += f.iterations;
    if (fingerprint == 0) fingerprint = f.fingerprint;
    stopped_early_runs += f.stopped_early_runs;
    wall_time_budget_hits += f.wall_time_budget_hits;
    candidate_limit_hits += f.candidate_limit_hits;
    evaluation_budget_hits += f.evaluation_budget_hits;
    candidate_states += f.candidate_states;
    scout_evaluations += f.scout_evaluations;
    intensify_evaluations += f.intensify_evaluations;
    final_polish_evaluations += f.final_polish_evaluations;
    local_search_calls += f.local_search_calls;
    accepted_moves += f.accepted_moves;
    failed_moves += f.failed_moves;
    merge_id_counters(step_counters, f.step_counters);
    merge_id_counters(step_timer_counts, f.step_timer_counts);
    merge_id_counters(step_timer_nanos, f.step_timer_nanos);
    kick_phases += f.kick_phases;
    kick_candidates += f.kick_candidates;
    failed_kick_phases += f.failed_kick_phases;
    restarts += f.restarts;
    reinjected_entries += f.reinjected_entries;
    accepted_worse += f.accepted_worse;
    escalated_acceptances += f.escalated_acceptances;
    rejected_states += f.rejected_states;
    chain_successes += f.chain_successes;
    level_changes += f.level_changes;
    global_best_updates += f.global_best_updates;
    visit_influenced_layers += f.visit_influenced_layers;
    duplicate_states += f.duplicate_states;
    new_basin_entries += f.new_basin_entries;
    basin_hits += f.basin_hits;
    seen_hits += f.seen_hits;
    seen_kick_states += f.seen_kick_states;
    kept_children += f.kept_children;
    duplicate_hashes += f.duplicate_hashes;
    for (std::size_t i = 0; i < learning_counters.size(); ++i) {
        learning_counters[i] += f.learning_counters[i];
    }
    for (std::size_t i = 0; i < learning_tallies.size(); ++i) {
        learning_tallies[i] += f.learning_tallies[i];
    }
    if (f.winner_summary.beam_width != 0) winner_summary = f.winner_summary;
    move_totals_sum.add(f.move_totals_sum);
    merge_map_sum(move_totals, f.move_totals);
    parents_expanded += f.parents_expanded;
    candidates_constructed += f.candidates_constructed;
    recombination_calls += f.recombination_calls;
    recombination_produced += f.recombination_produced;
    recombination_produce_calls += f.recombination_produce_calls;
    merge_map_sum(op_totals, f.op_totals);
    merge_map_sum(bucket_totals, f.bucket_totals);
    archive_length = std::max(archive_length, f.archive_length);
    archive_diversity = std::max(archive_diversity, f.archive_diversity);
    archive_niches = std::max(archive_niches, f.archive_niches);
    parallel_candidate_batches += f.parallel_candidate_batches;
    parallel_candidate_jobs += f.parallel_candidate_jobs;
    common_edge_tours += f.common_edge_tours;
    common_edge_count += f.common_edge_count;
}

void RunStats::merge_step(const StepStats& step) {
    largest_gain = max_gain(largest_gain, step.gain);
    merge_id_counters(step_counters, step.counters);
    merge_id_counters(step_timer_counts, step.timer_counts);
    merge_id_counters(step_timer_nanos, step.timer_nanos);
}

std::uint64_t RunStats::step_counter(std::uint16_t id) const {
    auto it = step_counters.find(id);
    return it == step_counters.end() ? 0 : it->second;
}

double nanos_to_seconds(u128 ns) { return static_cast<double>(ns) / 1e9; }

std::array<StatsCounterOutput, kStatsCounterOutputs> stats_counter_outputs(const RunStats& s) {
    return {{
        {"stats_runs", s.runs},
        {"stats_iterations", s.iterations},
        {"stats_stopped_early_runs", s.stopped_early_runs},
        {"stats_wall_time_budget_hits", s.wall_time_budget_hits},
        {"stats_candidate_states", s.candidate_states},
        {"stats_local_search_calls", s.local_search_calls},
        {"stats_scout_evaluations", s.scout_evaluations},
        {"stats_intensify_evaluations", s.intensify_evaluations},
        {"stats_final_polish_evaluations", s.final_polish_evaluations},
        {"stats_accepted_moves", s.accepted_moves},
        {"stats_global_best_updates", s.global_best_updates},
        {"stats_parallel_candidate_batches", s.parallel_candidate_batches},
        {"stats_parallel_candidate_jobs", s.parallel_candidate_jobs},
    }};
}

std::array<StatsTimingOutput, kStatsTimingOutputs> stats_timing_outputs(const RunStats& s) {
    return {{
        {"timing_candidate_construction_seconds", nanos_to_seconds(s.candidate_construction_ns)},
        {"timing_scout_local_search_seconds", nanos_to_seconds(s.scout_local_search_ns)},
        {"timing_intensify_local_search_seconds", nanos_to_seconds(s.intensify_local_search_ns)},
        {"timing_final_polish_seconds", nanos_to_seconds(s.final_polish_ns)},
        {"timing_parallel_overhead_seconds", nanos_to_seconds(s.parallel_overhead_ns)},
    }};
}

}  // namespace kolvane
