// SearchAdapter: everything problem-specific that the engine calls. The
// engine is generic over it: every hook is a direct call resolved at compile
// time, with no virtual dispatch and no function objects. One adapter value
// (the problem context) is shared by const reference by every run thread and
// every candidate-batch thread, so every hook must be const and thread-safe.
//
// What the engine relies on:
// - lkh_search_step never fails: it returns a tour of the same problem (the
//   input when it skipped or failed) and counts; the engine takes the tour
//   without comparing costs.
// - lkh_search_step, ranked_moves, recombine_edge_union and tour_features
//   only read their tours; kick gets the engine's own copy and may change it.
// - ranked_moves lists are in the order to try them; the engine never sorts.
// - kick and recombine_edge_union advance the generator state they are given.
// - tour_features returns the same number of features for every tour of a
//   problem.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include "adapter/hooks.h"
#include "core/move_record.h"
#include "core/records.h"
#include "metric/metric.h"
#include "tour/tour.h"

namespace kolvane {

// Polishes a tour: (tour, request) -> LocalSearchOutcome.
template <class A>
concept HasLocalSearchStep = requires(const A& a, const quelmar::Tour& t,
                                      const LocalSearchRequest& rq) {
    { a.lkh_search_step(t, rq) } -> std::same_as<LocalSearchOutcome>;
};

// Ranked moves of a tour for a move family (kSelectTwoOpt, kSelectRelocate),
// best first.
template <class A>
concept HasRankedMoves = requires(const A& a, const quelmar::Tour& t, std::uint16_t selector) {
    { a.ranked_moves(t, selector) } -> std::same_as<std::vector<RankedMove>>;
};

// Perturbs the engine's copy of a tour: (tour, size, generator state,
// stagnation, phase) -> KickOutcome.
template <class A>
concept HasKick = requires(const A& a, quelmar::Tour owned, std::uint64_t size, std::uint64_t& rng,
                           std::uint64_t stagnation, LocalSearchKind phase) {
    { a.kick(std::move(owned), size, rng, stagnation, phase) } -> std::same_as<KickOutcome>;
};

// Appends child states of two parents to the kick pool.
template <class A>
concept HasRecombination = requires(const A& a, const quelmar::Tour& t,
                                    const RecombineContext& context, std::vector<BeamState>& pool,
                                    std::uint64_t& rng) {
    { a.recombine_edge_union(t, t, context, pool, rng) } -> std::same_as<void>;
};

// Appends a tour's features (the caller passes the tour's cost as `value`).
template <class A>
concept HasTourFeatures = requires(const A& a, const quelmar::Tour& t, std::int64_t value,
                                   std::vector<std::int64_t>& out) {
    { a.tour_features(t, value, out) } -> std::same_as<void>;
};

// The problem's metric, for the tour operations the engine calls directly.
template <class A>
concept HasMetric = requires(const A& a) {
    { a.metric() } -> std::convertible_to<const quelmar::Metric&>;
};

// The instance fingerprint, recorded in every run's statistics.
template <class A>
concept HasFingerprint = requires(const A& a) {
    { a.fingerprint() } -> std::convertible_to<std::uint64_t>;
};

template <class A>
concept SearchAdapter = HasLocalSearchStep<A> && HasRankedMoves<A> && HasKick<A> &&
    HasRecombination<A> && HasTourFeatures<A> && HasMetric<A> && HasFingerprint<A>;

}  // namespace kolvane
