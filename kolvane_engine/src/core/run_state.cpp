/*
 * Applies one layer's result to a run and keeps the run's best, operator credit and acceptance
 * chains in step with it. advance_layer passes the beam, history, budget and stats to layer_step
 * and replaces the beam and history with what it returns. take_new_best reads the front of that
 * beam and looks up its move record in that history, so it belongs after advance_layer.
 * carry_over_acceptance reads the history to stamp freshly made children before they reach a
 * layer. The learning pointers are null whenever learning is disabled, so callees then see no
 * memory at all.
 */
#include "core/run_state.h"

namespace kolvane {

LearningMemory* active_learning(RunState& st) {
    return st.config.learning_enabled ? &st.learning : nullptr;
}

ImprovementWindow* active_window(RunState& st) {
    return st.config.learning_enabled ? &st.improvement_window : nullptr;
}

void advance_layer(RunState& st, const quelmar::Metric& metric, std::vector<BeamState> children) {
    const EngineConfig& c = st.config;
    LayerResult next = layer_step(metric, std::move(children),
                                  LayerParams{.beam = st.beam,
                                              .history = st.history,
                                              .k = c.beam_width,
                                              .signature_edges = c.signature_edges,
                                              .recent = st.recent.members(),
                                              .learning = active_learning(st),
                                              .budget = st.budget,
                                              .stats = st.stats});
    st.beam = std::move(next.beam);
    st.history = std::move(next.history);
}

bool take_new_best(RunState& st) {
    const EliteEntry& head = st.beam.front();
    // A higher score is better, and only a strictly higher one is taken: a front entry that ties
    // the best is rejected, and stagnation is left alone.
    if (head.score <= st.best.score) return false;
    st.best = head;
    st.stats.global_best_updates += 1;
    quelmar::update_common_edges(st.common_edges, st.best.tour);
    st.stagnation = 0;
    st.failed_kicks = 0;

    std::optional<MoveKey> move_key;
    // Only an entry made by a move has a record; an entry without one gets no operator or level
    // credit, and move_key stays empty.
    if (auto it = st.history.find(st.best.tour_hash); it != st.history.end()) {
        const MoveRecord& r = it->second;
        move_key = r.move_key;
        st.budget.count_move_kind(r.move_key);
        st.budget.count_operator_use(r);
        // A level win counts only for an accepted move that was itself accepted worse or still
        // carried a reference score from such a chain.
        if (r.accepted != 0 && (r.accepted_worse != 0 || r.reference_score)) {
            st.budget.levels.record_at(r.acceptance_level).wins += 1;
        }
    }
    if (st.config.learning_enabled) {
        std::vector<LearningEvent> batch;
        push_key_outcome(batch, st.best.tour_hash);
        push_candidate_outcome(batch, st.best.tour_hash, OutcomeStage::GlobalBest, move_key, true);
        st.learning.record(std::move(batch));
    }
    return true;
}

void carry_over_acceptance(const RunState& st, std::uint64_t parent_tour_hash,
                           std::vector<BeamState>& states, std::size_t first) {
    // Nothing is carried when adaptive acceptance is off or the parent has no history record.
    if (!st.config.adaptive_acceptance_enabled || st.history.empty()) return;
    auto it = st.history.find(parent_tour_hash);
    if (it == st.history.end()) return;
    const MoveRecord& parent = it->second;
    const bool worse = parent.accepted_worse != 0;
    // A reference stays live for chain lengths 0 to 3; from 4 on, only a fresh accepted-worse
    // parent passes a score on.
    const bool live_reference = parent.reference_score.has_value() && parent.chain_length < 4;
    if (!worse && !live_reference) return;

    // Which score the children must beat: the parent's own reference, or the
    // score of the parent's parent that it fell below.
    std::int64_t score;
    std::uint64_t hash;
    // Example: the parent was accepted worse with parent_score 100 and a live reference of 120;
    // since 120 > 100, the children must beat 120 under the reference hash. With a reference of 90
    // they must beat 100 instead, under the parent's own hash.
    const bool take_reference =
        live_reference && (!worse || *parent.reference_score > parent.parent_score);
    if (take_reference) {
        score = *parent.reference_score;
        hash = parent.reference_hash.value_or(parent_tour_hash);
    } else {
        score = parent.parent_score;
        hash = parent_tour_hash;
    }
    // Saturates at 255 instead of wrapping to 0, which would make a spent chain look live again.
    const std::uint8_t chain =
        parent.chain_length == 255 ? 255 : static_cast<std::uint8_t>(parent.chain_length + 1);
    for (std::size_t i = first; i < states.size(); ++i) {
        if (!states[i].move_record) continue;
        MoveRecord& r = *states[i].move_record;
        r.reference_score = score;
        r.reference_hash = hash;
        r.chain_length = chain;
        // Children with no acceptance decision of their own inherit the parent's; an existing
        // decision is kept.
        if (r.accepted == 0) {
            r.accepted = parent.accepted;
            r.acceptance_level = parent.acceptance_level;
        }
    }
}

}  // namespace kolvane
