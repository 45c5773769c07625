/*
 * Computes tour signatures from a tour's longest edges, builds elite entries and child states, and
 * defines the two total orders on entries. child_state stamps the parent's hashes into the move
 * record and into any trace, and queues a Constructed event. This lets the layer step and the
 * learning memory tie each child to its parent. The rebuild order refines the elite order, so it
 * never disagrees with it.
 */
#include "core/records.h"

#include <bit>
#include <utility>

namespace kolvane {

namespace {
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
}  // namespace

std::uint64_t signature_hash_of_edges(std::span<const TourEdge> edges) {
    std::uint64_t h = kSignatureSeed;
    // The fold depends on edge order, so the same edges in another order give another hash. An
    // empty span returns the seed unchanged.
    for (const TourEdge& e : edges) h = std::rotl(h ^ (e.low << 32) ^ e.high, 11) * kFnvPrime;
    return h;
}

std::uint64_t signature_hash_of(const Tour& tour, const Metric& metric,
                                std::uint64_t signature_edges) {
    // A signature_edges of 0 is treated as 1, so the signature always covers at least the longest
    // edge.
    const auto edges = tour.longest_edges(metric, signature_edges == 0 ? 1 : signature_edges);
    return signature_hash_of_edges(edges);
}

EliteEntry EliteEntry::from_tour(Tour tour, const Metric& metric, std::uint64_t signature_edges,
                                 std::uint64_t seq) {
    EliteEntry e;
    e.score = score_of_cost(tour.cost());
    e.tour_hash = tour.edge_hash();
    e.signature_hash = signature_hash_of(tour, metric, signature_edges);
    e.seq = seq;
    e.tour = std::move(tour);
    return e;
}

BeamState child_state(const EliteEntry& parent, Tour tour, MoveKey move_key,
                      std::optional<OperatorKey> operator_key, std::uint64_t kick_level,
                      std::uint64_t candidate_index, std::optional<PendingTrace> trace) {
    MoveRecord record;
    record.first_parent = parent.signature_hash;
    record.parent_score = parent.score;
    // Read before any local search runs on this tour, so it records the score straight after the
    // move.
    record.move_score = quelmar::sat_neg_i64(tour.cost());
    record.kick_level = kick_level;
    record.candidate_index = candidate_index;
    record.move_key = move_key;
    record.operator_key = operator_key;

    BeamState state;
    state.origin_signature = parent.signature_hash;
    state.move_record = record;
    if (trace) {
        // Only keys the kick left absent are filled, so keys it set itself are kept.
        if (!trace->key) trace->key = parent.tour_hash;
        if (!trace->second_key) trace->second_key = parent.signature_hash;
        state.trace = std::move(trace);
    }
    // The event is keyed by the child's own tour hash. It must be read here, before the tour is
    // moved into the state below.
    push_candidate_outcome(state.events, tour.edge_hash(), OutcomeStage::Constructed, move_key,
                           true);
    state.tour = std::move(tour);
    state.parent_tour_hash = parent.tour_hash;
    return state;
}

bool elite_order_less(const EliteEntry& a, const EliteEntry& b) {
    // Higher score first: an entry scoring -10 sorts before one scoring -12. Equal scores fall to
    // the lower seq, then the lower tour hash.
    if (a.score != b.score) return a.score > b.score;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.tour_hash < b.tour_hash;
}

bool rebuild_order_less(const EliteEntry& a, const EliteEntry& b) {
    if (elite_order_less(a, b)) return true;
    if (elite_order_less(b, a)) return false;
    // Entries equal under the elite order are split by signature hash, so rebuilds get one fixed
    // order.
    return a.signature_hash < b.signature_hash;
}

}  // namespace kolvane
