#include "core/run_loop.h"

namespace kolvane::detail {

BeamState constructed_state(const EliteEntry& parent, quelmar::Tour tour, MoveKey move_key,
                            std::optional<OperatorKey> operator_key, std::uint64_t kick_level,
                            std::uint64_t candidate_index, std::optional<PendingTrace> trace) {
    MoveRecord record;
    record.first_parent = parent.signature_hash;
    record.parent_score = parent.score;
    record.move_score = quelmar::sat_neg_i64(tour.cost());
    record.kick_level = kick_level;
    record.candidate_index = candidate_index;
    record.move_key = move_key;
    record.operator_key = operator_key;

    BeamState state;
    state.origin_signature = parent.signature_hash;
    state.move_record = record;
    if (trace) {
        if (!trace->key) trace->key = parent.tour_hash;
        if (!trace->second_key) trace->second_key = parent.signature_hash;
        state.trace = std::move(trace);
    }
    push_candidate_outcome(state.events, tour.edge_hash(), OutcomeStage::Constructed, move_key,
                           true);
    state.tour = std::move(tour);
    state.parent_tour_hash = parent.tour_hash;
    return state;
}

bool apply_ranked_move(quelmar::Tour& tour, const TourMove& move, const quelmar::Metric& metric) {
    // A refused move, an error or an unchanged tour all count as "not made";
    // the error itself is dropped and the tour is left as it was.
    if (const auto* m = std::get_if<TwoOptMove>(&move)) {
        auto delta = tour.two_opt_delta(m->i, m->j, metric);
        if (!delta || *delta == 0) return false;
        auto applied = tour.apply_two_opt(m->i, m->j, metric);
        return applied.has_value() && applied.value();
    }
    if (const auto* m = std::get_if<RelocateMove>(&move)) {
        auto applied = tour.relocate_segment(m->start, m->len, m->target, metric);
        return applied.has_value() && applied.value();
    }
    const auto& m = std::get<ExchangeMove>(move);
    auto applied = tour.exchange_segments({m.p0, m.p1, m.p2, m.p3}, metric);
    return applied.has_value() && applied.value();
}

}  // namespace kolvane::detail
