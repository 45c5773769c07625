// RunState: everything one engine run knows and changes, owned by the thread
// that advances the run; init_run builds it from the seed tours.
//
// Invariants: `beam` is never empty and is best first; `best` is at least as
// good as every tour the run has kept; `history` holds exactly the move records
// of the beam entries that were made by a move; `rng` is never 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapter/search_adapter.h"
#include "basin/basin_memory.h"
#include "core/beam_step.h"
#include "core/crediting.h"
#include "core/engine_config.h"
#include "core/layer_step.h"
#include "core/move_record.h"
#include "core/records.h"
#include "core/run_stats.h"
#include "core/stop_guard.h"
#include "core/timing.h"
#include "elite/elite_archive.h"
#include "learning/learning_memory.h"
#include "operator_budget/acceptance.h"
#include "operator_budget/operator_budget.h"
#include "tour/tour.h"
#include "util/checked.h"
#include "util/rng.h"

namespace kolvane {

struct RunState {
    EngineConfig config;  // the run's copy of the normalised configuration
    RunStats stats;
    OperatorBudget budget;  // also carries the acceptance window and level controller
    EliteArchive elite;
    ImprovementWindow improvement_window;
    RecentStates recent;
    MoveHistory history;  // how each beam entry was made, by tour hash
    EliteEntry best;
    quelmar::CommonEdges common_edges;
    LearningMemory learning;
    BasinMemory basin;
    std::vector<EliteEntry> beam;  // best first, never empty
    StopGuard guard;
    std::uint64_t run_index = 0;
    std::uint64_t rng = 0;  // xorshift64* state, never 0
    std::uint64_t recent_capacity = 0;
    std::uint64_t stagnation = 0;    // iterations since the last new best
    std::uint64_t failed_kicks = 0;  // kick phases in a row without a new best
    std::uint64_t iteration = 0;     // iterations done
};

// The best check after a layer: when the first beam entry beats `best`, it
// becomes the new best (counters, common edges, operator credit, level wins,
// learning batch) and stagnation and failed kicks are reset. Returns whether a
// new best was found; does not touch stagnation otherwise.
bool take_new_best(RunState& state);

// Acceptance carry-over from the parent's history record onto the states that
// were just made from it (states[first..]): accepted-worse chains pass their
// reference score on until a descendant beats it.
void carry_over_acceptance(const RunState& state, std::uint64_t parent_tour_hash,
                           std::vector<BeamState>& states, std::size_t first);

// The learning memory and improvement window the phases are given: only while
// learning is enabled, nullptr otherwise.
LearningMemory* active_learning(RunState& state);
ImprovementWindow* active_window(RunState& state);

// One local-search phase of the run over `states` (consumed): beam_step with
// the run's values, then credit_candidates on what it returns.
template <SearchAdapter A>
std::vector<BeamState> polish_phase(RunState& st, const A& ctx, std::vector<BeamState> states,
                                    LocalSearchKind kind) {
    const EngineConfig& c = st.config;
    std::vector<BeamState> polished = beam_step(ctx, std::move(states),
                                                BeamStepParams{.config = c,
                                                               .guard = st.guard,
                                                               .run_index = st.run_index,
                                                               .iteration = st.iteration,
                                                               .stagnation = st.stagnation,
                                                               .kind = kind,
                                                               .rng = st.rng,
                                                               .stats = st.stats});
    credit_candidates(ctx.metric(), polished,
                      CreditParams{.signature_edges = c.signature_edges,
                                   .kind = kind,
                                   .adaptive = c.adaptive_acceptance_enabled,
                                   .threshold_ppm = c.level_threshold_ppm,
                                   .learning = active_learning(st),
                                   .window = active_window(st),
                                   .budget = st.budget,
                                   .stats = st.stats});
    return polished;
}

// The layer step over the run's beam and `children` (consumed); its new beam
// and history replace the run's.
void advance_layer(RunState& state, const quelmar::Metric& metric, std::vector<BeamState> children);

// Builds the state of run `run_index`: polishes the seeds (in order, while the
// time limit allows), keeps the best distinct ones as the first beam and fills
// the memories. `config` must be normalised; `seeds` must not be empty.
template <SearchAdapter A>
RunState init_run(const A& ctx, const std::vector<quelmar::Tour>& seeds, const EngineConfig& config,
                  std::uint64_t run_index, EngineClock::time_point start, std::uint64_t run_seed) {
    const quelmar::Metric& metric = ctx.metric();
    RunState st{
        .config = config,
        .stats = RunStats{},
        .budget = OperatorBudget{},
        .elite = EliteArchive(config.elite_capacity),
        .improvement_window = ImprovementWindow{},
        .recent = RecentStates(recent_reservation_for(config)),
        .history = MoveHistory{},
        .best = EliteEntry::from_tour(seeds.front(), metric, config.signature_edges, 0),
        .common_edges = quelmar::CommonEdges{},
        .learning = LearningMemory{},
        .basin = BasinMemory(config.basin_capacity),
        .beam = {},
        .guard = StopGuard{start},
        .run_index = run_index,
        .rng = run_seed,
        .recent_capacity = recent_capacity_for(config),
    };
    st.stats.runs = 1;
    st.stats.fingerprint = ctx.fingerprint();

    auto seed_start = EngineClock::now();
    std::vector<quelmar::Tour> polished;
    polished.reserve(seeds.size());
    for (const quelmar::Tour& seed : seeds) {
        if (st.guard.check_time_and_budget(st.config, st.stats)) break;
        std::uint64_t w = quelmar::xorshift_next(st.rng);
        LocalSearchRequest request{run_index, 0, polished.size(), 0, w, LocalSearchKind::Seed};
        LocalSearchOutcome outcome = ctx.lkh_search_step(seed, request);
        st.stats.local_search_calls += 1;
        st.stats.scout_evaluations += outcome.evaluations;
        st.stats.accepted_moves += outcome.improved;
        st.stats.failed_moves += outcome.failed;
        st.stats.merge_step(outcome.stats);
        polished.push_back(std::move(outcome.tour));
    }

    std::vector<EliteEntry> entries;
    entries.reserve(polished.size());
    for (std::size_t i = 0; i < polished.size(); ++i) {
        entries.push_back(EliteEntry::from_tour(polished[i], metric, config.signature_edges, i));
    }
    std::sort(entries.begin(), entries.end(), elite_order_less);
    std::unordered_set<std::uint64_t> hashes;
    hashes.reserve(entries.size());
    for (auto& e : entries) {
        if (!hashes.insert(e.tour_hash).second) {
            st.stats.add_duplicates(1);
            continue;
        }
        if (st.beam.size() < config.beam_width) st.beam.push_back(std::move(e));
    }
    if (st.beam.empty()) {
        st.beam.push_back(EliteEntry::from_tour(seeds.front(), metric, config.signature_edges, 0));
    }
    st.stats.seed_phase_ns += nanos_since(seed_start);

    for (const auto& e : st.beam) {
        st.recent.add(e.tour_hash);
        if (st.basin.insert(e.signature_hash)) st.stats.new_basin_entries += 1;
    }
    st.elite.offer(ctx, st.beam);

    st.best = st.beam.front();
    st.stats.global_best_updates = 1;
    quelmar::update_common_edges(st.common_edges, st.best.tour);
    if (config.learning_enabled) {
        std::vector<LearningEvent> batch;
        push_key_outcome(batch, st.best.tour_hash);
        push_candidate_outcome(batch, st.best.tour_hash, OutcomeStage::GlobalBest, std::nullopt,
                               true);
        st.learning.record(std::move(batch));
    }
    return st;
}

}  // namespace kolvane
