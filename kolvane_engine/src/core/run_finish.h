// Run finish: the last local search of a run and the hand-over of its memories
// to the run statistics. The final polish may improve the run's best but never
// its beam, so a run's final beam can hold a worse tour than its best.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "adapter/search_adapter.h"
#include "core/run_state.h"
#include "core/timing.h"
#include "util/rng.h"

namespace kolvane {

// What a run hands back to run_search.
struct RunOutcome {
    RunStats stats;
    EngineConfig config;           // the run's configuration (the winner's is reported)
    EliteEntry best;               // after the final polish
    std::vector<EliteEntry> beam;  // the last beam, unchanged by the final polish
    std::uint64_t run_index = 0;
};

// Writes the run's common edges, archive, learning and operator figures into its
// statistics (step shared by every finish, polished or not).
void hand_over_statistics(RunState& state);

// Offers a tour better than `best` as the new best (archive, counters, common
// edges, learning batch).
void take_polished_best(RunState& state, EliteEntry entry);

// Consumes the run's state: final polish of the best tour when time remains,
// hand-over of the memories, and the outcome.
template <SearchAdapter A>
RunOutcome finish_run(RunState st, const A& ctx) {
    if (!st.guard.check_time_and_budget(st.config, st.stats)) {
        const std::uint64_t w = quelmar::xorshift_next(st.rng);
        LocalSearchRequest request{
            st.run_index, st.stats.iterations, 0, st.stagnation, w, LocalSearchKind::FinalPolish};
        auto start = EngineClock::now();
        LocalSearchOutcome outcome = ctx.lkh_search_step(st.best.tour, request);
        st.stats.final_polish_ns += nanos_since(start);
        st.stats.final_polish_evaluations += outcome.evaluations;
        st.stats.local_search_calls += 1;
        st.stats.accepted_moves += outcome.improved;
        st.stats.failed_moves += outcome.failed;
        st.stats.merge_step(outcome.stats);
        if (st.config.learning_enabled) st.learning.record(std::move(outcome.events));
        EliteEntry candidate = EliteEntry::from_tour(std::move(outcome.tour), ctx.metric(),
                                                     st.config.signature_edges, 0);
        if (candidate.score > st.best.score) {
            if (st.elite.capacity != 0) {
                st.elite.update_bounds(ctx, candidate.tour);
                st.elite.entries.push_back(candidate);
                st.elite.rebuild(ctx);
            }
            take_polished_best(st, std::move(candidate));
        }
    }
    hand_over_statistics(st);
    return RunOutcome{std::move(st.stats), st.config, std::move(st.best), std::move(st.beam),
                      st.run_index};
}

}  // namespace kolvane
