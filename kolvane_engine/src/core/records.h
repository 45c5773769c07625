// The records that travel between the parts of the engine: candidate states
// (BeamState) with the account of the move that made them, and EliteEntry,
// the unit in which the engine keeps a tour (the beam, the run's best, the
// elite archive and the final beam are lists of entries), with its signature
// hash and its two orders. Plain values; a copy shares the tour's arrays.
//
// Scores are minus tour costs, saturating (a cost of INT64_MIN scores
// INT64_MAX); larger is better and a better score is strictly larger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine_keys.h"
#include "core/learning_events.h"
#include "core/move_record.h"
#include "metric/metric.h"
#include "tour/tour.h"
#include "util/checked.h"

namespace kolvane {

using quelmar::Metric;
using quelmar::Tour;
using quelmar::TourEdge;

inline constexpr std::uint64_t kSignatureSeed = 0x9E3779B97F4A7C15ULL;

// Minus the cost, saturating.
[[nodiscard]] inline std::int64_t score_of_cost(std::int64_t cost) {
    return quelmar::sat_neg_i64(cost);
}

// Fold of edges, longest first: h = rotl(h ^ (low << 32) ^ high, 11) * FNV
// prime, starting from kSignatureSeed. Edge costs are not mixed in.
[[nodiscard]] std::uint64_t signature_hash_of_edges(std::span<const TourEdge> edges);
// Signature hash of a tour over its max(signature_edges, 1) longest edges:
// tours with the same longest edges share it.
[[nodiscard]] std::uint64_t signature_hash_of(const Tour& tour, const Metric& metric,
                                              std::uint64_t signature_edges);

// One candidate state, owned by whichever list holds it.
struct BeamState {
    std::optional<std::uint64_t> origin_signature;  // signature hash of the source entry
    std::optional<MoveRecord> move_record;          // absent for states not made by a move
    std::optional<PendingTrace> trace;              // learning trace waiting to be graded
    std::vector<LearningEvent> events;              // waiting to be recorded by the learning memory
    Tour tour;
    std::uint64_t parent_tour_hash = 0;

    [[nodiscard]] std::int64_t score() const { return score_of_cost(tour.cost()); }
    [[nodiscard]] std::uint64_t tour_hash() const { return tour.edge_hash(); }
};

struct EliteEntry {
    Tour tour;
    std::int64_t score = 0;  // minus the tour's cost, saturating
    std::uint64_t tour_hash = 0;
    std::uint64_t signature_hash = 0;
    std::uint64_t seq = 0;  // given by the maker; orders entries of equal score

    // An entry of a tour with its score, hashes and the given sequence number.
    [[nodiscard]] static EliteEntry from_tour(Tour tour, const Metric& metric,
                                              std::uint64_t signature_edges, std::uint64_t seq);
};

// A state made from `parent` by one move or kick, with its move record, its
// Constructed event, and the trace (if any) keyed to the parent where the maker
// left the keys open.
[[nodiscard]] BeamState child_state(const EliteEntry& parent, Tour tour, MoveKey move_key,
                                    std::optional<OperatorKey> operator_key,
                                    std::uint64_t kick_level, std::uint64_t candidate_index,
                                    std::optional<PendingTrace> trace);

// Elite order: score descending, then seq ascending, then tour hash ascending.
[[nodiscard]] bool elite_order_less(const EliteEntry& a, const EliteEntry& b);
// Rebuild order: the elite order, then signature hash ascending.
[[nodiscard]] bool rebuild_order_less(const EliteEntry& a, const EliteEntry& b);

struct EliteOrder {
    bool operator()(const EliteEntry& a, const EliteEntry& b) const {
        return elite_order_less(a, b);
    }
};
struct RebuildOrder {
    bool operator()(const EliteEntry& a, const EliteEntry& b) const {
        return rebuild_order_less(a, b);
    }
};

}  // namespace kolvane
