// The tour searches of the Lin-Kernighan library: local optimisation of a given
// tour (the polish modes) and one run of trials (the seed tours).
//
// Tours cross this interface as orders: a permutation of 0..n-1 whose first
// entry is the tour's first node. Costs are in the problem's original units.
// Both functions are reentrant: all state lives in the call, unless the caller
// lends them a SearchEngines to keep their engines between calls.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "lin_kernighan/candidates.h"
#include "lin_kernighan/clock.h"
#include "lin_kernighan/problem.h"

namespace lk {

// The kind of a basic move: 2-opt, sequential 3-opt (or-opt included) or the
// sequential k-opt move of size MoveConfig::move_type.
enum class MoveKind { TwoOpt, ThreeOpt, KOpt };

struct MoveConfig {
    MoveKind first_move = MoveKind::KOpt;  // polish mode 2: TwoOpt/TwoOpt, mode 3: ThreeOpt/TwoOpt
    MoveKind later_move = MoveKind::KOpt;
    int move_type = 5;       // k of the sequential basic move (2..5; more runs as 5)
    int64_t max_swaps = -1;  // basic moves chained per improvement attempt; -1: n
    bool gain23 = true;      // try a non-sequential closing when the sequential search stalls
    bool backtracking = false;
    int patching_c = 1;  // cycles a closing may leave for the patching step (0: none)
    int patching_a = 1;
    int max_breadth = std::numeric_limits<int>::max();  // alternatives per search level
    bool restricted_search = true;  // the first removed edge is never a spanning-tree (Dad) edge
    // The restricted search's 2-opt pass also moves single nodes next to a
    // candidate, which no sequential move can.
    bool node_insertion = false;
    bool operator==(const MoveConfig&) const = default;
};

// `config` made a plain descent whose basic move is `first` (TwoOpt or
// ThreeOpt), later moves 2-opt: no chained moves, no non-sequential closing.
inline MoveConfig descent_moves(MoveConfig config, MoveKind first) {
    config.first_move = first;
    config.later_move = MoveKind::TwoOpt;
    config.max_swaps = 0;
    config.gain23 = false;
    config.backtracking = false;
    return config;
}

// Optional transformed costs for the search: d(a, b) * precision + pi[a] +
// pi[b], the ascent's view of the problem (pi in cost * precision units, one
// value per node). The tour's cost changes by exactly `precision` times the
// original change under any closed move, so the search optimises the same
// tours, but ties and zero-cost edges no longer stall its gain criterion.
// Costs reported are always in original units. An empty pi means none.
struct CostTransform {
    std::span<const int64_t> pi;
    int64_t precision = 1;
};

// Search engines kept between calls on one problem and one candidate set.
// Setting an engine up (the candidates' costs, a cost cache, per-node arrays)
// is O(n) memory traffic per call, most of a short polish's time at 10^5
// nodes. An engine is rebuilt when a call brings another problem, candidate
// set or cost transform. They also remember where the first chain of a few
// recent stalling runs from a given tour ended, so that a run that meets the
// same first local optimum skips the kicked trials it would repeat. Results
// are the same as without them. One caller at a time.
class SearchEngines {
 public:
    SearchEngines();
    ~SearchEngines();
    SearchEngines(const SearchEngines&) = delete;
    SearchEngines& operator=(const SearchEngines&) = delete;

    struct Slots;
    Slots& slots() { return *slots_; }

 private:
    std::unique_ptr<Slots> slots_;
};

// Improves `order` (a permutation of 0..n-1, order[0] is the first node) in
// place until a local optimum or the deadline; order[0] stays the first node.
// Never returns a costlier tour. Returns its cost in original units.
// Throws lk::Error when `order` is not a permutation of the problem's nodes.
int64_t improve_tour(const Problem& problem, const CandidateSet& candidates,
                     std::vector<int>& order, const MoveConfig& config, const Deadline& deadline,
                     const CostTransform& transform = {}, SearchEngines* engines = nullptr);

// The tour representation a run searches with: by default the one faster at
// the problem's size (lk_search.h).
enum class TourForm : uint8_t { BySize, Array, TwoLevel };

struct RunConfig {
    int64_t trials = 1;  // trials of the run; 0 gives no tour
    TourForm tour = TourForm::BySize;
    MoveConfig moves;
    // Independent chains from fresh greedy starts that share the first half of
    // a run of at least 40 trials; their merged tour starts the second half.
    int opening_chains = 2;
    CostTransform transform;  // costs the search works with (none: original costs)
    // The run ends as soon as its best cost is at most this (LKH's OPTIMUM
    // with STOP_AT_OPTIMUM); the benchmark times runs to the optimum with it.
    int64_t stop_at = std::numeric_limits<int64_t>::min();
    // When positive, a chain ends after this many kicked trials in a row
    // without a cheaper tour (the run, when it was the last chain), and an
    // opening chain that the deadline would cut short is not started.
    int64_t stall_trials = 0;
};

// Moves a search engine applied (undone ones included), for tests and
// benchmarks; the search never reads them.
struct MoveCounts {
    std::array<uint64_t, 6> closed{};  // improving sequential k-opt moves, by k (2..5)
    uint64_t chained = 0;              // k-opt moves a chain made before it gained (MAX_SWAPS)
    uint64_t patched = 0;              // non-sequential moves: a closing patched into one tour
    uint64_t pass_2opt = 0;            // moves of the unrestricted 2-opt pass
    uint64_t inserted = 0;             // node insertions
    bool operator==(const MoveCounts&) const = default;
};

// What one run of find_tour did.
struct RunStats {
    int64_t trials = 0;           // trials made: the first, each kick and each chain's start
    int64_t kicks_kept = 0;       // kicked trials whose tour the chain kept
    int64_t recalled_trials = 0;  // trials spared by going on from a remembered first chain
    MoveCounts moves;
    bool operator==(const RunStats&) const = default;
};

// One run: up to `trials` trials. The first trial improves `best` when it is
// not empty (with the full moves and node insertion on small tours, with
// 3-opt moves on larger ones; the run then goes on from that local optimum as
// a cycle: which node `best` starts with and its direction change only how
// `out` is written), otherwise a randomised greedy tour over the candidate
// edges; each later trial kicks the chain's best tour (a double bridge inside
// a window of consecutive nodes) and re-optimises the window (on a polish of
// 10,000 nodes or more, the nodes near the cuts); a worse result is undone.
// With opening chains, the chains' tours are merged (partition crossover)
// before the second half. Local optima met before cut the search short.
// From a given tour, the generator is first mixed with the edge hash of that
// local optimum. Returns the run's best cost (INT64_MAX when no trial
// completed) and its tour in `out` (left empty then). Deterministic for a
// given `rng_state` (and `best`) when the deadline does not interrupt;
// `rng_state` advances. `stats`, when given, receives what the run did.
int64_t find_tour(const Problem& problem, const CandidateSet& candidates, const RunConfig& config,
                  uint64_t& rng_state, const Deadline& deadline, const std::vector<int>& best,
                  std::vector<int>& out, SearchEngines* engines = nullptr,
                  RunStats* stats = nullptr);

}  // namespace lk
