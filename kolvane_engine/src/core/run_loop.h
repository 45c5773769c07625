// Run loop: advances one run by up to a given number of iterations.
//
// An iteration builds candidates from every beam entry (ranked moves in the even
// slots, random kicks in the odd ones and for refused moves), polishes them in a
// scout phase, selects the most promising and diverse of them, polishes those
// once more (intensify), forms the next beam in the layer step, offers it to the
// elite archive, checks for a new best and, after `no_improvement_limit`
// iterations without one, runs the kick phase. The only early end is the time
// limit, counted once per run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapter/search_adapter.h"
#include "core/beam_selection.h"
#include "core/kick_phase.h"
#include "core/run_state.h"
#include "core/timing.h"
#include "util/checked.h"
#include "util/rng.h"

namespace kolvane {

namespace detail {

// Applies a ranked move to `tour`; true when the tour changed.
bool apply_ranked_move(quelmar::Tour& tour, const TourMove& move, const quelmar::Metric& metric);

// The state of slot `j`'s move of `list` (the move at j / 4), or none when the
// list is too short or the move leaves the tour as it was.
std::optional<BeamState> ranked_state(const EliteEntry& parent, const std::vector<RankedMove>& list,
                                      std::uint64_t j, const quelmar::Metric& metric);

}  // namespace detail

// Builds `candidates_per_state` states from the beam entry at `position`.
template <SearchAdapter A>
void construct_from(RunState& st, const A& ctx, std::size_t position,
                    std::vector<BeamState>& candidates) {
    const EngineConfig& c = st.config;
    const quelmar::Metric& metric = ctx.metric();
    const EliteEntry& parent = st.beam[position];
    quelmar::xorshift_advance(st.rng);
    auto start = EngineClock::now();

    const std::vector<RankedMove> two_opt = ctx.ranked_moves(parent.tour, kSelectTwoOpt);
    const std::vector<RankedMove> relocate = ctx.ranked_moves(parent.tour, kSelectRelocate);
    const std::uint64_t count = c.candidates_per_state;
    const std::uint64_t ks = c.kick_strength;
    const std::uint64_t half_limit = std::max<std::uint64_t>(c.no_improvement_limit / 2, 1);
    std::unordered_set<std::uint64_t> hashes;
    hashes.reserve(std::min<std::uint64_t>(quelmar::sat_mul_u64(2, count), kReserveLimit));
    const std::size_t first = candidates.size();

    auto kick_state = [&](std::uint64_t size, std::uint64_t j) {
        return detail::kicked_state(
            parent, ctx.kick(parent.tour, size, st.rng, st.stagnation, LocalSearchKind::Scout),
            size, j);
    };

    for (std::uint64_t j = 0; j < count; ++j) {
        std::optional<BeamState> state;
        std::uint64_t kick_size = 0;
        if (j % 2 == 0) {
            state = detail::ranked_state(parent, j % 4 == 0 ? two_opt : relocate, j, metric);
        }
        if (!state) {
            kick_size = (j / 2) % ks + 1;
            if (st.stagnation >= half_limit) kick_size = quelmar::sat_add_u64(kick_size, ks);
            state = kick_state(kick_size, j);
        }
        if (!hashes.insert(state->tour.edge_hash()).second) {
            const std::uint64_t size = quelmar::sat_add_u64(
                quelmar::sat_add_u64(std::max<std::uint64_t>(kick_size, 1), j % 3), 1);
            state = kick_state(size, j);
            hashes.insert(state->tour.edge_hash());
        }
        candidates.push_back(std::move(*state));
    }

    st.stats.parents_expanded += 1;
    st.stats.candidates_constructed += candidates.size() - first;
    carry_over_acceptance(st, parent.tour_hash, candidates, first);
    st.stats.candidate_construction_ns += nanos_since(start);
}

// One iteration; false when the stop guard ended the run.
template <SearchAdapter A>
bool run_one_iteration(RunState& st, const A& ctx) {
    const EngineConfig& c = st.config;
    const quelmar::Metric& metric = ctx.metric();
    const std::uint64_t i = st.iteration;
    if (st.guard.check(c, st.stats)) {
        st.iteration = c.iterations;
        return false;
    }
    st.stats.iterations += 1;
    if (i % 4 == 0 && c.learning_enabled) st.learning.decay();

    std::vector<BeamState> candidates;
    candidates.reserve(std::min<std::uint64_t>(
        quelmar::sat_mul_u64(st.beam.size(), c.candidates_per_state), kReserveLimit));
    for (std::size_t p = 0; p < st.beam.size(); ++p) construct_from(st, ctx, p, candidates);

    std::vector<BeamState> scouted =
        polish_phase(st, ctx, std::move(candidates), LocalSearchKind::Scout);
    auto selection_start = EngineClock::now();
    std::vector<BeamState> selected =
        select_beam(metric, std::move(scouted), c.beam_width, c.signature_edges, &st.basin,
                    st.recent.members(), active_learning(st), st.stats);
    st.stats.selection_ns += nanos_since(selection_start);

    std::vector<BeamState> intensify_input;
    intensify_input.reserve(selected.size());
    for (const auto& s : selected) {
        BeamState copy = s;
        copy.events.clear();
        intensify_input.push_back(std::move(copy));
    }
    std::vector<BeamState> pool =
        polish_phase(st, ctx, std::move(intensify_input), LocalSearchKind::Intensify);
    for (auto& s : selected) pool.push_back(std::move(s));
    advance_layer(st, metric, std::move(pool));

    st.elite.offer(ctx, st.beam);
    reinject_elite(ctx, st.elite, st.beam, st.history, c.beam_width, c.beam_elite_slots, st.stats);

    const bool improved = take_new_best(st);
    if (!improved) st.stagnation += 1;
    st.recent.remember(st.recent_capacity, st.best.tour_hash, st.beam);
    if (!improved && st.stagnation >= c.no_improvement_limit) kick_phase(st, ctx);
    return true;
}

// Advances the run by at most `max_iterations` iterations (and never past the
// configured count). A time stop sets `iteration` to the configured count.
template <SearchAdapter A>
void run_iterations(RunState& st, const A& ctx, std::uint64_t max_iterations) {
    const std::uint64_t limit = std::min(st.config.iterations, max_iterations);
    while (st.iteration < limit) {
        if (!run_one_iteration(st, ctx)) return;
        st.iteration += 1;
    }
}

}  // namespace kolvane
