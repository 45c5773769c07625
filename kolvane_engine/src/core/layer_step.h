// Layer step: turns the end of an iteration (or of a kick layer) into the next
// beam. The current beam is pooled with the new child states, select_beam keeps
// up to k of them, and the kept entries become the new beam (best first, seq =
// position) with a new history map of how each was made. Children that survive
// a whole layer credit their move kind and kick operator (layer_kept), accepted
// worse states that survive count for the level controller, and the learning
// memory hears which children were kept and which were not.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/run_stats.h"
#include "learning/learning_memory.h"
#include "metric/metric.h"
#include "operator_budget/operator_budget.h"

namespace kolvane {

struct LayerResult {
    std::vector<EliteEntry> beam;  // at most k entries, best first
    MoveHistory history;
};

// What layer_step reads and updates besides the child states.
struct LayerParams {
    const std::vector<EliteEntry>& beam;              // the current beam, best first
    const MoveHistory& history;                       // how its entries were made
    std::uint64_t k;                                  // beam_width
    std::uint64_t signature_edges;                    // EngineConfig::signature_edges
    const std::unordered_set<std::uint64_t>& recent;  // RecentStates::members
    LearningMemory* learning;                         // only while learning is enabled
    OperatorBudget& budget;
    RunStats& stats;
};

// Pools the beam (with its records from the history) and `children` (consumed),
// selects at most k (no basin memory), and returns the new beam and history.
// Every call counts one layer.
LayerResult layer_step(const quelmar::Metric& metric, std::vector<BeamState> children,
                       const LayerParams& params);

}  // namespace kolvane
