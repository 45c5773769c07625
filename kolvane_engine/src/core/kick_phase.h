// Kick phase: the run's answer to stagnation.
//
// Theory. When the beam has not produced a new best for a while, every beam
// entry is perturbed by a few kick operators (recombination with an elite
// partner, a no-op "hold", random kicks). The entry's candidate slots are shared
// out like a bandit budget: operators without enough statistics get one
// exploratory slot each, the rest go in proportion to the operators' measured
// weights (largest remainder), and no operator may take more than a share of
// them. Kick sizes come from the edge distances that earlier kicks of each size
// bucket actually realised, aiming at a target distance that grows with the
// number of failed phases in a row (an adaptive form of the iterated local
// search perturbation strength, Lourenço, Martin and Stützle 2003). The kicked
// states are polished in one local-search layer; after three failed phases in a
// row the run restarts its beam from its best tour and kicked elite entries.
//
// Complexity per phase: the operators' own work plus one polish per kicked
// state; the slot arithmetic is O(operators) per beam entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "adapter/search_adapter.h"
#include "basin/basin_memory.h"
#include "core/run_state.h"
#include "core/timing.h"
#include "util/checked.h"
#include "util/rng.h"

namespace kolvane {

// One offered operator's plan for a beam entry.
struct KickPlan {
    bool has_target = false;            // the size came from measured distances
    std::uint64_t target_distance = 0;  // meaningful only with has_target
    std::uint64_t slots = 0;
    std::uint64_t size = 0;
    OperatorKey key;
};

// What the slot sharing needs to know of an offered operator.
struct KickOffer {
    OperatorKey key;
    bool exploring = false;  // too few statistics yet: one slot before the weights
    std::int64_t weight = 0;
};

// Slots per offered operator (in offer order) out of `total`: one each for the
// exploring operators, the rest by weight with largest remainders, then capped at
// max(ceil(total / offers), ceil(share_ppm x total / 1e6), 1) with the excess
// handed to the operators below the cap by weight. `share_ppm` is within
// 1..1e6, as in a normalised configuration.
std::vector<std::uint64_t> share_kick_slots(const std::vector<KickOffer>& offers,
                                            std::uint64_t total, std::uint32_t share_ppm);

// Kick size of bucket b sized from the entry's base size, or from its target.
std::uint64_t size_from_base(std::uint8_t bucket, std::uint64_t base);
std::uint64_t size_from_target(std::uint8_t bucket, std::uint64_t target);

// The largest spread of base sizes over a beam of `beam_len` entries. Here and
// in kick_base `kick_strength` is at least 1, as in a normalised configuration.
std::uint64_t kick_spread(std::uint64_t kick_strength, std::uint64_t beam_len);
// Base kick size of the entry at `position` of a beam of `beam_len` entries.
std::uint64_t kick_base(std::uint64_t position, std::uint64_t beam_len, std::uint64_t kick_strength,
                        std::uint64_t spread);

// The plan of one operator for an entry: measured sizing when the kick level is
// at least 1 and a distance median exists for the default bucket, otherwise
// the bucket with the best value.
KickPlan plan_kick(const OperatorBudget& budget, OperatorKey key, std::uint64_t slots,
                   std::uint64_t base, std::uint64_t target, std::uint64_t kick_level);

// Whether the operator still explores (no totals, or at most one evaluation
// and two uses).
bool kick_operator_exploring(const OperatorBudget& budget, OperatorKey key);

namespace detail {

// A state made by a kick of `parent`'s tour.
BeamState kicked_state(const EliteEntry& parent, KickOutcome outcome, std::uint64_t size,
                       std::uint64_t candidate_index);

// Accounts one kick child for the operator budget and the statistics.
void count_kick_child(RunState& st, const EliteEntry& parent, const quelmar::Tour& child,
                      OperatorKey key, std::uint64_t size, const KickPlan* plan);

// Fixes up the children a recombination appended to pool[first..].
void adopt_recombination_children(RunState& st, const EliteEntry& parent, const EliteEntry& partner,
                                  const KickPlan& plan, std::vector<BeamState>& pool,
                                  std::size_t first);

// The operators offered to every beam entry, in offer order: recombination
// (with a limit and a non-empty archive), hold, random kick.
std::vector<KickOffer> kick_offers(const RunState& st);

// What the adapter learns of a recombination of `entry` with `partner`.
RecombineContext recombine_context(const RunState& st, const EliteEntry& entry,
                                   const EliteEntry& partner, std::uint64_t candidate_limit,
                                   std::uint64_t kick_size, std::uint64_t diversity);

// The hold operator: makes nothing, but its use is timed and recorded.
void hold_kick(RunState& st, const KickPlan& plan);

// A kick of `tour` in the kick phase, with its moves counted.
template <SearchAdapter A>
KickOutcome counted_kick(RunState& st, const A& ctx, const quelmar::Tour& tour,
                         std::uint64_t size) {
    KickOutcome out = ctx.kick(tour, size, st.rng, st.stagnation, LocalSearchKind::Kick);
    st.stats.accepted_moves += out.applied;
    st.stats.failed_moves += out.failed_passes;
    return out;
}

// Appends one kicked child of `entry` to `pool` and accounts it to `key`.
template <SearchAdapter A>
void push_kick_child(RunState& st, const A& ctx, const EliteEntry& entry, OperatorKey key,
                     std::uint64_t size, std::uint64_t candidate_index, const KickPlan* plan,
                     std::vector<BeamState>& pool) {
    BeamState child =
        kicked_state(entry, counted_kick(st, ctx, entry.tour, size), size, candidate_index);
    count_kick_child(st, entry, child.tour, key, size, plan);
    pool.push_back(std::move(child));
}

// Recombination of `entry` with a partner the archive picks by `partner_draw`:
// at most min(slots, recombination_candidate_limit) children.
template <SearchAdapter A>
void recombine_kick(RunState& st, const A& ctx, const EliteEntry& entry, const KickPlan& plan,
                    std::uint64_t partner_draw, std::uint64_t diversity,
                    std::vector<BeamState>& pool) {
    const std::uint64_t n = std::min(plan.slots, st.config.recombination_candidate_limit);
    const EliteEntry* partner =
        n == 0 ? nullptr : st.elite.pick_partner(ctx, entry, partner_draw, st.budget);
    if (partner == nullptr) {
        st.budget.record(plan.key, 0, true, 0);
        return;
    }
    const EliteEntry mate = *partner;
    const RecombineContext rc = recombine_context(st, entry, mate, n, plan.size, diversity);
    const std::size_t before = pool.size();
    auto t0 = EngineClock::now();
    ctx.recombine_edge_union(entry.tour, mate.tour, rc, pool, st.rng);
    const quelmar::u128 t = nanos_since(t0);
    st.stats.recombination_ns += t;
    st.stats.recombination_calls += 1;
    if (pool.size() > before + n) {
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(before + n), pool.end());
    }
    adopt_recombination_children(st, entry, mate, plan, pool, before);
    const std::uint64_t produced = pool.size() - before;
    st.stats.recombination_produced += produced;
    st.stats.recombination_produce_calls += 1;
    st.budget.record_pair(entry.signature_hash, mate.signature_hash, produced, t);
    st.budget.record(plan.key, produced, true, t);
}

// The plan's random kicks of `entry`, sizes plan.size + (0, 1, 2, 0, ...).
template <SearchAdapter A>
void random_kicks(RunState& st, const A& ctx, const EliteEntry& entry, const KickPlan& plan,
                  std::vector<BeamState>& pool) {
    auto t0 = EngineClock::now();
    for (std::uint64_t k = 0; k < plan.slots; ++k) {
        const std::uint64_t size = quelmar::sat_add_u64(plan.size, k % 3);
        push_kick_child(st, ctx, entry, plan.key, size, k, &plan, pool);
    }
    st.budget.record(plan.key, plan.slots, false, nanos_since(t0));
}

// One random kick of the target size when the plans made nothing.
template <SearchAdapter A>
void fallback_kick(RunState& st, const A& ctx, const EliteEntry& entry, std::uint64_t target,
                   std::vector<BeamState>& pool) {
    auto t0 = EngineClock::now();
    const OperatorKey key{OperatorKind::RandomKick, kKickOperatorParam};
    push_kick_child(st, ctx, entry, key, target, 0, nullptr, pool);
    st.budget.record(key, 1, true, nanos_since(t0));
}

}  // namespace detail

// The entry procedure for the beam entry at `position`: shares its slots among
// the offered operators, runs their plans, falls back to one kick when nothing
// was made, and appends the new states to `pool` with their acceptance chain.
template <SearchAdapter A>
void kick_entry(RunState& st, const A& ctx, std::size_t position, std::uint64_t kick_level,
                std::uint64_t spread, std::uint64_t diversity, std::vector<BeamState>& pool) {
    const EngineConfig& c = st.config;
    const EliteEntry entry = st.beam[position];
    const std::uint64_t draw = quelmar::xorshift_next(st.rng);
    const std::uint64_t base = kick_base(position, st.beam.size(), c.kick_strength, spread);
    const std::uint64_t target = quelmar::sat_mul_u64(base, quelmar::sat_add_u64(kick_level, 1));
    const std::vector<KickOffer> offers = detail::kick_offers(st);
    const std::vector<std::uint64_t> slots =
        share_kick_slots(offers, c.candidates_per_state, c.kick_share_ppm);

    const std::size_t first = pool.size();
    for (std::size_t o = 0; o < offers.size(); ++o) {
        if (slots[o] == 0) continue;
        const KickPlan plan =
            plan_kick(st.budget, offers[o].key, slots[o], base, target, kick_level);
        switch (plan.key.kind) {
            case OperatorKind::Recombine:
                detail::recombine_kick(st, ctx, entry, plan, draw ^ position, diversity, pool);
                break;
            case OperatorKind::Hold:
                detail::hold_kick(st, plan);
                break;
            default:
                detail::random_kicks(st, ctx, entry, plan, pool);
                break;
        }
    }
    if (pool.size() == first) detail::fallback_kick(st, ctx, entry, target, pool);
    carry_over_acceptance(st, entry.tour_hash, pool, first);
}

// Rebuilds the beam from `best` and kicked copies of the archive's entries.
template <SearchAdapter A>
void restart_beam(RunState& st, const A& ctx) {
    const EngineConfig& c = st.config;
    const quelmar::Metric& metric = ctx.metric();
    st.stats.restarts += 1;
    const std::uint64_t size =
        quelmar::sat_mul_u64(c.kick_strength, quelmar::sat_add_u64(c.max_kick_level, 1));
    std::vector<EliteEntry> beam;
    beam.push_back(st.best);
    std::unordered_set<std::uint64_t> hashes{st.best.tour_hash};
    std::vector<EliteEntry> sources;
    for (const EliteEntry* e : st.elite.admission_order(ctx)) sources.push_back(*e);
    const std::uint64_t q = std::max<std::uint64_t>(sources.size(), 1);
    if (c.beam_width >= 2 && !sources.empty()) {
        const std::uint64_t attempts = std::max<std::uint64_t>(quelmar::sat_mul_u64(2, q), 4);
        for (std::uint64_t a = 0; a < attempts && beam.size() < c.beam_width; ++a) {
            quelmar::xorshift_advance(st.rng);
            KickOutcome out = detail::counted_kick(st, ctx, sources[a % q].tour, size);
            if (hashes.insert(out.tour.edge_hash()).second) {
                beam.push_back(
                    EliteEntry::from_tour(out.tour, metric, c.signature_edges, beam.size()));
            }
        }
    }
    if (beam.size() >= 2) std::sort(beam.begin(), beam.end(), elite_order_less);
    st.beam = std::move(beam);
    st.history = MoveHistory{};
    st.stagnation = 0;
}

// The stagnation response of the run loop (after the iteration's best check).
template <SearchAdapter A>
void kick_phase(RunState& st, const A& ctx) {
    const EngineConfig& c = st.config;
    const quelmar::Metric& metric = ctx.metric();
    const std::int64_t s0 = st.best.score;
    const std::uint64_t kick_level = std::min(c.max_kick_level, st.failed_kicks);

    if (!st.guard.check(c, st.stats)) {
        auto phase_start = EngineClock::now();
        st.stats.kick_phases += 1;
        const std::uint64_t spread = kick_spread(c.kick_strength, st.beam.size());
        const std::uint64_t diversity = elite_diversity(st.elite.entries);
        std::vector<BeamState> pool;
        pool.reserve(std::min<std::uint64_t>(
            quelmar::sat_mul_u64(st.beam.size(), c.candidates_per_state), kReserveLimit));
        for (std::size_t i = 0; i < st.beam.size(); ++i) {
            kick_entry(st, ctx, i, kick_level, spread, diversity, pool);
        }

        std::vector<BeamState> polished =
            polish_phase(st, ctx, std::move(pool), LocalSearchKind::Kick);

        std::vector<BeamState> layer;
        layer.reserve(polished.size());
        UnseenStates unseen(polished, st.recent.members());
        while (auto s = unseen.next()) layer.push_back(std::move(*s));
        if (layer.empty()) {
            layer = std::move(polished);
        } else {
            st.stats.seen_kick_states += polished.size() - layer.size();
        }
        advance_layer(st, metric, std::move(layer));
        st.stats.kick_phase_ns += nanos_since(phase_start);
    }

    st.elite.offer(ctx, st.beam);
    reinject_elite(ctx, st.elite, st.beam, st.history, c.beam_width, c.beam_elite_slots, st.stats);
    take_new_best(st);
    st.recent.remember(st.recent_capacity, st.best.tour_hash, st.beam);
    st.stagnation = 0;

    if (st.best.score > s0) {
        st.failed_kicks = 0;
        return;
    }
    st.failed_kicks += 1;
    st.stats.failed_kick_phases += 1;
    if (st.failed_kicks >= c.restart_after_failed_kicks) {
        if (!st.elite.empty()) restart_beam(st, ctx);
        st.failed_kicks = 0;
    }
}

}  // namespace kolvane
