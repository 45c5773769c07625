// Beam selection: chooses at most k states for the next beam.
//
// Theory. A beam that keeps only the k cheapest tours collapses into one basin
// quickly. The selection therefore judges a state by several criteria at once:
// score, gap, the cost of its longest edge (a tour's longest edges name its
// basin, so they are also folded into the signature hash), novelty against the
// run's basin memory, whether it was visited recently, and what the learning
// memory has learned about it. It first drops exact duplicates and states
// Pareto-dominated by a sibling of the same shape (same signature and same
// longest edge), then, when more than k remain, fills the beam from five
// rankings with fixed quotas in two passes (the first skips recently seen
// tours). This follows the quota-based diversity selection used in
// multi-criteria beam search (e.g. Deb et al. 2002 for non-dominated filtering).
//
// Complexity: O(n log n) for the sort and the five rankings, plus the
// longest-edge scans of the n tours; Pareto tests run only within a group.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "basin/basin_memory.h"
#include "core/records.h"
#include "core/run_stats.h"
#include "learning/learning_memory.h"
#include "metric/metric.h"

namespace kolvane {

inline constexpr std::int64_t kNoveltyBonus = 28;
// The cycle by which slots beyond the first five go to the rankings.
inline constexpr std::array<std::size_t, 7> kRankingPattern = {0, 0, 1, 2, 0, 3, 4};
inline constexpr std::size_t kRankingCount = 5;

// One state under judgement.
struct BeamCandidate {
    BeamState state;
    EliteEntry entry;               // seq = position in the input list, duplicates included
    std::int64_t gap = 0;           // the tour cost (no lower bound is known)
    std::int64_t edge_score = 0;    // minus the longest edge's cost
    std::int64_t longest_edge = 0;  // 0 for a tour without edges
    std::uint64_t longest_edge_key = 0;
    std::int64_t learned_score = 0;  // recommendation - visits (+ novelty bonus)
    std::int64_t visits = 0;
    std::int64_t recommendation = 0;
    bool novel = true;
    bool seen = false;

    // Higher score first, then the earlier input position, then the smaller hash.
    static bool primary_order(const BeamCandidate& a, const BeamCandidate& b);
};

// Picks per ranking (primary, gap, edge, novelty, learned) for a beam of k.
std::array<std::uint64_t, kRankingCount> ranking_quotas(std::uint64_t k);

// Selects at most k of `states` (consumed) and returns them in primary order.
// `signature_edges` is at least 1, as in a normalised configuration.
// `basin` (the run loop's) is read, then extended by the selected signatures;
// the layer step passes none, which makes every state novel. `recent` is the
// recent-state set. `learning` (only while learning is enabled) supplies visit
// scores and recommendations and receives the Selected events.
std::vector<BeamState> select_beam(const quelmar::Metric& metric, std::vector<BeamState> states,
                                   std::uint64_t k, std::uint64_t signature_edges,
                                   BasinMemory* basin,
                                   const std::unordered_set<std::uint64_t>& recent,
                                   LearningMemory* learning, RunStats& stats);

}  // namespace kolvane
