// ProblemContext: everything one solve shares with the search engine, and
// (under the name TspAdapter) the TSP implementation of the engine's problem
// hooks: the LKH-backed local-search step, ranked moves, kicks, edge-union
// recombination and tour features.
//
// Invariants: built once per solve by make_problem_context and then shared by
// const reference by every run and batch thread. Everything in it is
// immutable except the best-cost cache (own mutex) and the backend's
// counters, last error and worker pool (their own locks and atomics), so every
// hook is const and thread-safe. Generator states, tours and output lists
// passed to a hook belong to the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "adapter/hooks.h"
#include "adapter/search_adapter.h"
#include "core/learning_events.h"
#include "core/records.h"
#include "instance/instance.h"
#include "metric/metric.h"
#include "settings/lkh_options.h"
#include "tour/tour.h"

namespace quelmar {

class LkhBackend;
struct EffectiveSettings;

// Ids of the step's counters in StepStats (the engine sums them per id).
inline constexpr uint16_t kLkhStepCalls = 0x1001;         // LKH polish calls made
inline constexpr uint16_t kLkhStepImprovements = 0x1002;  // calls strictly cheaper than input
inline constexpr uint16_t kLkhStepTwoOpt = 0x1003;        // steps whose first call was two_opt
inline constexpr uint16_t kLkhStepThreeOpt = 0x1004;      // steps whose first call was three_opt
inline constexpr uint16_t kLkhStepFull = 0x1005;          // first full calls plus follow-ups
inline constexpr uint16_t kLkhStepSkipped = 0x1006;       // steps that made no call
inline constexpr uint16_t kLkhStepCompleted = 0x1007;     // calls that returned a tour
inline constexpr uint16_t kLkhStepFailed = 0x10FF;        // steps in which a call failed
inline constexpr uint16_t kLkhStepNanos = 0x2001;         // timer: calls and ns per step

// Move key parameter of a recombination child.
inline constexpr uint16_t kEdgeUnionRecombineParam = 0x3101;

// Lowest tour cost seen per run key, shared by all threads of a solve. The
// mutex is held for one lookup and update only, never while LKH runs.
class BestCostCache {
 public:
    // True, after storing `cost`, when it is strictly below the stored value
    // (an absent key counts as the largest i64); false and no change
    // otherwise.
    bool record(uint64_t key, int64_t cost);
    // Stores `cost` whatever the stored value (a new first seed of a run).
    void reset(uint64_t key, int64_t cost);
    // The stored value of a key, if any.
    std::optional<int64_t> get(uint64_t key) const;

 private:
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, int64_t> best_;
};

struct ProblemContext {
    std::shared_ptr<const Instance> instance;  // metric, candidate graph, fingerprint
    std::shared_ptr<const LkhBackend> backend;
    std::shared_ptr<BestCostCache> best_costs;

    // Adapter values (ranked moves).
    uint64_t guidance_width = 1;          // longest edges whose ends are examined
    uint64_t generated_move_limit = 1;    // ranked moves returned at most
    uint64_t relocate_segment_limit = 1;  // longest relocated segment

    // LKH time limits of the step kinds.
    uint64_t seed_ms = 0;          // ms
    uint64_t intensify_ms = 0;     // ms
    uint64_t kick_ms = 0;          // ms
    uint64_t final_polish_ms = 0;  // ms

    // LKH cooperation.
    uint64_t intensify_period = 0;           // P: cheap Intensify only on iterations % P == 0
    uint64_t intensify_candidate_limit = 0;  // L: cheap Intensify only for candidates below L
    uint64_t full_stagnation_period = 0;     // F: every F-th stagnation forces a full polish
    LkhSearchMode seed_search_mode = LkhSearchMode::Full;       // Seed steps, candidate > 0
    LkhSearchMode intensify_search_mode = LkhSearchMode::Full;  // cheap Intensify steps

    // --- Engine hooks --------------------------------------------------------

    // Polishes a tour with LKH as the request's kind, candidate index and
    // stagnation decide (or skips). Never fails: a failed call is counted on
    // the backend and the step returns the input tour (or the first call's
    // result). Needs a backend.
    kolvane::LocalSearchOutcome lkh_search_step(const Tour& tour,
                                                const kolvane::LocalSearchRequest& request) const;

    // At most generated_move_limit moves reconnecting the ends of the tour's
    // guidance_width longest edges to their candidates, best first: 2-opt
    // moves for selector kSelectTwoOpt, segment relocations for any other.
    [[nodiscard]] std::vector<kolvane::RankedMove> ranked_moves(const Tour& tour,
                                                                uint16_t selector) const;

    // max(strength, 1) passes of random perturbation operators chosen by
    // percent bands that grow with strength, stagnation and a Kick phase;
    // each pass falls back to random 2-opt moves when its operator changed
    // nothing. Advances `rng` (an xorshift64* state). Never fails.
    [[nodiscard]] kolvane::KickOutcome kick(Tour tour, uint64_t strength, uint64_t& rng,
                                            uint64_t stagnation,
                                            kolvane::LocalSearchKind phase) const;

    // One operator each; push a trace item and return true when the tour
    // changed. Double bridge needs n >= 8, the segment move n >= 6, the random
    // relocation n >= 4.
    bool kick_double_bridge(Tour& tour, uint64_t& rng,
                            std::vector<kolvane::TraceItem>& items) const;
    bool kick_segment_move(Tour& tour, uint64_t& rng, std::vector<kolvane::TraceItem>& items) const;
    bool kick_random_relocation(Tour& tour, uint64_t& rng,
                                std::vector<kolvane::TraceItem>& items) const;

    // Appends up to max(candidate_limit, 1) distinct children of the two
    // parents, cheapest first, as beam states; walks the union of the parents'
    // edges, preferring shared then short edges, falling back to candidates
    // and then the nearest free node. Advances `rng`. Never fails.
    void recombine_edge_union(const Tour& current, const Tour& partner,
                              const kolvane::RecombineContext& context,
                              std::vector<kolvane::BeamState>& out, uint64_t& rng) const;

    // Appends four features: value, the longest edge's cost, the summed
    // cost of the (at most) four longest edges, the dimension.
    void tour_features(const Tour& tour, int64_t value, std::vector<int64_t>& out) const;

    const Metric& metric() const { return instance->metric; }
    uint64_t fingerprint() const { return instance->fingerprint; }
};

// The context under the name the engine is instantiated with.
using TspAdapter = ProblemContext;

static_assert(kolvane::SearchAdapter<TspAdapter>);

// The context of one solve: the instance moved into a shared handle, the
// backend handle, an empty best-cost cache and the adapter and LKH-cooperation
// values copied from the settings. A search mode code other than 0, 2 or 3 is
// a broken invariant (resolved settings never carry one).
[[nodiscard]] ProblemContext make_problem_context(Instance instance,
                                                  std::shared_ptr<const LkhBackend> backend,
                                                  const EffectiveSettings& settings);

}  // namespace quelmar
