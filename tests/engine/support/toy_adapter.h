// ToyAdapter: a small, deterministic SearchAdapter for the engine's tests,
// built on the real Tour and Metric:
// - local search: first-improvement 2-opt until no move improves (or a pass
//   limit), one evaluation per step;
// - ranked moves: 2-opt moves and single-node relocations that reconnect the
//   ends of the longest edges to their nearest neighbours, best first;
// - kicks: random 2-opt moves drawn from the caller's generator;
// - recombination: a greedy walk over the union of both parents' edges;
// - features: the cost, the longest edge and the node count.
// Modes: `never_improve` (the step returns its input), `step_sleep` (each
// step sleeps, to drive time limits), no ranked moves, no features. Every
// hook call is logged (under a lock: the engine calls hooks from several
// threads at once). Not part of the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "adapter/search_adapter.h"
#include "metric/metric.h"
#include "tour/tour.h"

namespace kolvane::testing {

enum class ToyHook : std::uint8_t {
    LocalSearch,
    RankedMoves,
    Kick,
    Recombine,
    Features,
};

struct ToyCall {
    ToyHook hook = ToyHook::LocalSearch;
    std::uint64_t tour_hash = 0;                    // the (first) tour handed in
    LocalSearchRequest request;                     // LocalSearch only
    std::uint64_t argument = 0;                     // selector, kick size or candidate limit
    std::uint64_t rng_before = 0;                   // generator state handed to Kick / Recombine
    LocalSearchKind phase = LocalSearchKind::Seed;  // Kick only
};

struct ToyOptions {
    bool never_improve = false;              // the step returns its input unchanged
    std::chrono::nanoseconds step_sleep{0};  // sleep in every local-search step
    std::uint64_t max_passes = 64;           // 2-opt passes per step
    bool ranked_moves = true;                // false: empty move lists
    bool features = true;                    // false: empty feature lists (plain archive)
    bool recombine_with_record = true;       // false: children without a move record
    bool step_events = false;                // true: one SearchGain event per improving step
    std::uint64_t guidance_edges = 4;        // longest edges whose ends are examined
    std::uint64_t neighbours = 5;            // nearest neighbours per node
    std::uint64_t move_limit = 16;           // ranked moves returned at most
    bool log_calls = true;                   // false: keep no call log (long runs)
};

// Adapter counter and timer ids of the toy (the engine gives them no meaning).
inline constexpr std::uint16_t kToyStepCalls = 0x1001;
inline constexpr std::uint16_t kToyStepImproved = 0x1002;
inline constexpr std::uint16_t kToyStepTimer = 0x2001;
inline constexpr std::uint64_t kToyStepNanos = 1000;  // fixed, so statistics are reproducible

class ToyAdapter {
 public:
    explicit ToyAdapter(quelmar::Metric metric, ToyOptions options = {});

    // n random points with integer coordinates in 0..1000 (scale 1).
    static ToyAdapter random_euclidean(std::uint64_t n, std::uint64_t seed,
                                       ToyOptions options = {});
    // n nodes, every edge of cost 10: every tour costs the same, so nothing
    // can ever improve (a flat landscape for kick-phase and restart tests).
    static ToyAdapter flat(std::uint64_t n, ToyOptions options = {});

    // --- hooks ---
    LocalSearchOutcome lkh_search_step(const quelmar::Tour& tour,
                                       const LocalSearchRequest& request) const;
    std::vector<RankedMove> ranked_moves(const quelmar::Tour& tour, std::uint16_t selector) const;
    KickOutcome kick(quelmar::Tour tour, std::uint64_t size, std::uint64_t& rng,
                     std::uint64_t stagnation, LocalSearchKind phase) const;
    void recombine_edge_union(const quelmar::Tour& current, const quelmar::Tour& partner,
                              const RecombineContext& context, std::vector<BeamState>& pool,
                              std::uint64_t& rng) const;
    void tour_features(const quelmar::Tour& tour, std::int64_t value,
                       std::vector<std::int64_t>& out) const;
    const quelmar::Metric& metric() const { return metric_; }
    std::uint64_t fingerprint() const { return fingerprint_; }

    // --- test helpers ---
    std::uint64_t dimension() const { return metric_.dimension(); }
    quelmar::Tour identity_tour() const;
    // A random permutation from a seed.
    quelmar::Tour random_tour(std::uint64_t seed) const;
    std::vector<quelmar::Tour> random_tours(std::size_t count, std::uint64_t seed) const;
    // A snapshot of the call log, in call order.
    std::vector<ToyCall> calls() const;
    std::size_t count_calls(ToyHook hook) const;
    void clear_calls() const;
    const ToyOptions& options() const { return options_; }

 private:
    void log(const ToyCall& call) const;
    quelmar::Tour two_opt_descent(quelmar::Tour tour) const;

    quelmar::Metric metric_;
    ToyOptions options_;
    std::uint64_t fingerprint_ = 0;
    std::vector<std::vector<std::uint64_t>> nearest_;  // per node, nearest first
    mutable std::mutex log_mutex_;
    mutable std::vector<ToyCall> calls_;
};

static_assert(SearchAdapter<ToyAdapter>);

}  // namespace kolvane::testing
