// Crediting of evaluated candidates: what a run learns from one local-search
// phase. Each polished state credits its move kind and kick operator (operator
// budget), feeds the gain window whose quantiles are the acceptance thresholds,
// may be accepted although worse than its parent (adaptive acceptance steered by
// the five-level controller) or rejected, has its kick trace graded, and hands
// its pending learning events to the learning memory.
#pragma once

#include <cstdint>
#include <vector>

#include "adapter/hooks.h"
#include "core/records.h"
#include "core/run_stats.h"
#include "learning/learning_memory.h"
#include "metric/metric.h"
#include "operator_budget/acceptance.h"
#include "operator_budget/operator_budget.h"

namespace kolvane {

// What credit_candidates reads and updates besides the states.
struct CreditParams {
    std::uint64_t signature_edges;  // EngineConfig::signature_edges
    LocalSearchKind kind;           // the phase: Scout, Intensify or Kick
    bool adaptive;                  // adaptive_acceptance_enabled
    std::uint32_t threshold_ppm;    // EngineConfig::level_threshold_ppm
    LearningMemory* learning;       // only while learning is enabled
    ImprovementWindow* window;      // only while learning is enabled
    OperatorBudget& budget;
    RunStats& stats;
};

// Credits `states` (the output of beam_step for the phase) in list order and
// removes the rejected ones; the others keep their order. Without a learning
// memory the pending events stay on the states. Single-threaded; never fails.
void credit_candidates(const quelmar::Metric& metric, std::vector<BeamState>& states,
                       const CreditParams& p);

}  // namespace kolvane
