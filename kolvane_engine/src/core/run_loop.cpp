/*
 * Turns one entry of a ranked move list into a child state. apply_ranked_move tries the move on a
 * tour and reports whether anything changed. ranked_state applies the move to a copy of the
 * parent's tour and labels it with a move key, an operator and a kick level for the child record.
 */
#include "core/run_loop.h"

namespace kolvane::detail {

bool apply_ranked_move(quelmar::Tour& tour, const TourMove& move, const quelmar::Metric& metric) {
    // A refused move, an error or an unchanged tour all count as "not made";
    // the error itself is dropped and the tour is left as it was.
    if (const auto* m = std::get_if<TwoOptMove>(&move)) {
        auto delta = tour.two_opt_delta(m->i, m->j, metric);
        // A 2-opt with no delta, or a zero delta, is refused before anything is applied.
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

std::optional<BeamState> ranked_state(const EliteEntry& parent, const std::vector<RankedMove>& list,
                                      std::uint64_t j, const quelmar::Metric& metric) {
    // Only even slots reach here. Slot 0 takes entry 0 of the 2-opt list, slot 2 takes entry 0 of
    // the relocate list, and slot 4 takes entry 1 of the 2-opt list.
    const std::size_t index = j / 4;
    if (index >= list.size()) return std::nullopt;
    // Works on a copy, so a refused or failed move leaves the parent as it was.
    quelmar::Tour t = parent.tour;
    const TourMove& move = list[index].move;
    if (!apply_ranked_move(t, move, metric)) return std::nullopt;
    MoveKey key{kMoveKick, 0};
    std::optional<OperatorKey> op;
    std::uint64_t level = 0;
    // Alternative 0 is labeled 2-opt and 1 relocate. Anything else is recorded as a random kick of
    // level 1 with the kick operator.
    switch (move.index()) {
        case 0:
            key = MoveKey{kMoveTwoOpt, 0};
            break;
        case 1:
            key = MoveKey{kMoveRelocate, 0};
            break;
        default:
            op = OperatorKey{OperatorKind::RandomKick, kKickOperatorParam};
            level = 1;
            break;
    }
    // candidate_index records the slot j, not the list position j / 4.
    return child_state(parent, std::move(t), key, op, level, j, std::nullopt);
}

}  // namespace kolvane::detail
