/*
 * take_polished_best installs a better tour as the run's best, updates its counters and common
 * edges, and tells the learning memory. hand_over_statistics copies the run's common-edge,
 * archive, learning and operator-budget figures into its RunStats at the end of a run.
 */
#include "core/run_finish.h"

namespace kolvane {

void take_polished_best(RunState& st, EliteEntry entry) {
    st.best = std::move(entry);
    st.stats.global_best_updates += 1;
    // Reads st.best after the assignment, because the entry was moved in.
    quelmar::update_common_edges(st.common_edges, st.best.tour);
    if (st.config.learning_enabled) {
        std::vector<LearningEvent> batch;
        // The batch holds the grade-4 key outcome first, then a GlobalBest outcome with no move.
        push_key_outcome(batch, st.best.tour_hash);
        push_candidate_outcome(batch, st.best.tour_hash, OutcomeStage::GlobalBest, std::nullopt,
                               true);
        st.learning.record(std::move(batch));
    }
}

void hand_over_statistics(RunState& st) {
    RunStats& s = st.stats;
    // Snapshot figures are assigned, while the learning and budget figures below are added onto
    // existing totals.
    s.common_edge_tours = st.common_edges.tours;
    s.common_edge_count = st.common_edges.edges.size();

    s.archive_length = st.elite.size();
    s.archive_diversity = elite_diversity(st.elite.entries);
    s.archive_niches = st.elite.niche_count;

    const auto tallies = st.learning.tally_summary();
    for (std::size_t k = 0; k < tallies.size(); ++k) s.learning_tallies[k] += tallies[k];
    const auto counters = st.learning.exported_counters();
    for (std::size_t k = 0; k < counters.size(); ++k) s.learning_counters[k] += counters[k];

    for (const auto& [key, m] : st.budget.move_totals) {
        // Each move total is counted twice: once into the overall sum and once under its own key.
        s.move_totals_sum.add(m);
        s.move_totals[key].add(m);
    }
    for (const auto& [key, o] : st.budget.op_totals) s.op_totals[key].add(o);
    for (const auto& [key, o] : st.budget.bucket_totals) s.bucket_totals[key].add(o);

    s.chain_successes += st.budget.levels.chain_successes;
    s.level_changes += st.budget.levels.level_changes;
}

}  // namespace kolvane
