/*
 * Splits one beam entry's kick candidate slots among the offered operators, sizes each operator's
 * kicks, and stamps and accounts the kicked and recombined children in the run state.
 * share_kick_slots applies three passes in a fixed order: exploration slots, then the weighted
 * largest-remainder share of what is left, then the optional cap. plan_kick picks a size bucket
 * either from the budget's distance medians or from its best bucket value. The detail helpers set
 * each child's move and operator keys and record distances, counts and timings in the shared
 * budget and statistics.
 */
#include "core/kick_phase.h"

#include <numeric>

namespace kolvane {

using quelmar::i128;
using quelmar::sat_add_u64;
using quelmar::sat_mul_u64;

namespace {

// One slot for each exploring operator while slots last; returns the count.
std::uint64_t give_exploration_slots(const std::vector<KickOffer>& offers, std::uint64_t total,
                                     std::vector<std::uint64_t>& slots) {
    std::uint64_t given = 0;
    // The loop stops as soon as `given` reaches `total`, so with total 1 and two exploring offers
    // only the first offer gets a slot.
    for (std::size_t o = 0; o < offers.size() && given < total; ++o) {
        if (offers[o].exploring) {
            slots[o] = 1;
            ++given;
        }
    }
    return given;
}

// `rest` slots by weight, largest remainders first (ties to the earlier offer).
void give_weighted_slots(const std::vector<KickOffer>& offers, std::uint64_t rest,
                         std::vector<std::uint64_t>& slots) {
    const std::size_t n = offers.size();
    i128 sum = 0;
    for (const auto& o : offers) sum += o.weight;
    // A weight sum below 2 divides by 1, so each share becomes weight x rest; all-zero weights
    // give zero shares and leave every slot to the round-robin below.
    const i128 divisor = sum >= 2 ? sum : 1;
    std::vector<i128> remainders(n);
    std::uint64_t shared = 0;
    for (std::size_t o = 0; o < n; ++o) {
        // Worked example: weights 3 and 1 with rest 5 give sum 4, products 15 and 5, shares 3 and
        // 1, remainders 3 and 1; one slot is left over and goes to offer 0, giving 4 and 1.
        const i128 product = static_cast<i128>(offers[o].weight) * static_cast<i128>(rest);
        i128 share = product / divisor;
        // A negative weight gets no share, and its negative remainder sorts it after every
        // non-negative one.
        if (share < 0) share = 0;
        remainders[o] = product - share * divisor;
        slots[o] += static_cast<std::uint64_t>(share);
        shared += static_cast<std::uint64_t>(share);
    }
    std::vector<std::size_t> by_remainder(n);
    std::iota(by_remainder.begin(), by_remainder.end(), std::size_t{0});
    std::stable_sort(by_remainder.begin(), by_remainder.end(),
                     [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    // The index wraps modulo n, which is nonzero because share_kick_slots returns early on no
    // offers.
    for (std::size_t k = 0; shared < rest; k = (k + 1) % n, ++shared) {
        slots[by_remainder[k]] += 1;
    }
}

// No operator above `cap`; the excess goes to the operators below the cap,
// heaviest first, one slot per pass each.
void cap_slots(const std::vector<KickOffer>& offers, std::uint64_t cap,
               std::vector<std::uint64_t>& slots) {
    std::uint64_t excess = 0;
    for (auto& s : slots) {
        if (s > cap) {
            // Saturating addition keeps the excess from wrapping.
            excess = sat_add_u64(excess, s - cap);
            s = cap;
        }
    }
    if (excess == 0) return;
    std::vector<std::size_t> by_weight(offers.size());
    std::iota(by_weight.begin(), by_weight.end(), std::size_t{0});
    std::stable_sort(by_weight.begin(), by_weight.end(), [&](std::size_t a, std::size_t b) {
        return offers[a].weight > offers[b].weight;
    });
    // Each pass gives at most one slot to every offer still below the cap, heaviest first with
    // ties to the earlier offer; a pass that gives nothing ends the loop, and any remaining excess
    // is dropped.
    while (excess > 0) {
        bool gave = false;
        for (std::size_t o : by_weight) {
            if (excess == 0) break;
            if (slots[o] < cap) {
                slots[o] += 1;
                --excess;
                gave = true;
            }
        }
        if (!gave) break;
    }
}

}  // namespace

std::vector<std::uint64_t> share_kick_slots(const std::vector<KickOffer>& offers,
                                            std::uint64_t total, std::uint32_t share_ppm) {
    const std::size_t n = offers.size();
    std::vector<std::uint64_t> slots(n, 0);
    // Returning early also keeps n nonzero for the modulo and the divisions below.
    if (n == 0) return slots;
    const std::uint64_t given = give_exploration_slots(offers, total, slots);
    // When exploring offers took every slot, the weighted pass is skipped.
    if (total > given) give_weighted_slots(offers, total - given, slots);
    // A share of 1e6 ppm or more leaves the slots uncapped.
    if (share_ppm < 1'000'000) {
        // The cap is never below ceil(total / n). Example: total 10, 3 offers and 250000 ppm give
        // per_offer 4 and by_share ceil(2.5) = 3, so the cap is 4.
        const std::uint64_t per_offer = total / n + (total % n != 0 ? 1 : 0);
        const auto by_share = static_cast<std::uint64_t>(
            (static_cast<quelmar::u128>(share_ppm) * total + 999'999) / 1'000'000);
        cap_slots(offers, std::max({per_offer, by_share, std::uint64_t{1}}), slots);
    }
    return slots;
}

// The bucket ranges do not overlap: 1, then 2..3, then 4..7, then at least 8. For base 3 the
// buckets give 1, 3, 6 and 12.
std::uint64_t size_from_base(std::uint8_t bucket, std::uint64_t base) {
    switch (bucket) {
        case 0:
            return 1;
        case 1:
            return base < 3 ? 2 : 3;
        case 2:
            return std::clamp<std::uint64_t>(sat_mul_u64(2, base), 4, 7);
        default:
            return std::max<std::uint64_t>(sat_mul_u64(4, base), 8);
    }
}

// Target sizing is base sizing with the target taken as at least 1.
std::uint64_t size_from_target(std::uint8_t bucket, std::uint64_t target) {
    return size_from_base(bucket, std::max<std::uint64_t>(target, 1));
}

std::uint64_t kick_spread(std::uint64_t kick_strength, std::uint64_t beam_len) {
    // For kick_strength at least 1 the product always wins: strength 1 gives 3 + wide against 2 +
    // wide. Example: strength 2 with 13 entries gives max(5, 10) = 10; with 5 entries it gives
    // max(3, 6) = 6.
    const std::uint64_t wide = beam_len >= 13 ? 2 : 0;
    return std::max(sat_add_u64(sat_add_u64(kick_strength, 1), wide),
                    sat_mul_u64(kick_strength, 3 + wide));
}

std::uint64_t kick_base(std::uint64_t position, std::uint64_t beam_len, std::uint64_t kick_strength,
                        std::uint64_t spread) {
    // A single-entry beam would divide by zero below, so it gets the plain strength plus one.
    if (beam_len <= 1) return sat_add_u64(kick_strength, 1);
    // Positions 0..beam_len-1 map linearly onto 0..spread. Example: beam 5, spread 6, strength 2
    // give 3 at position 0 and 4*6/4+1+2 = 9 at position 4.
    std::uint64_t base = sat_add_u64(sat_mul_u64(position, spread) / (beam_len - 1), 1);
    // In beams longer than 8, neighbouring positions get 0, 1 or 2 more so their sizes differ.
    if (beam_len > 8) base = sat_add_u64(base, position % 3);
    return sat_add_u64(base, kick_strength);
}

KickPlan plan_kick(const OperatorBudget& budget, OperatorKey key, std::uint64_t slots,
                   std::uint64_t base, std::uint64_t target, std::uint64_t kick_level) {
    const std::uint8_t default_bucket = size_bucket(base);
    if (kick_level >= 1 && !budget.distance_windows.empty()) {
        if (auto median = budget.distance_median(key, default_bucket)) {
            // Level 1 aims at twice the default bucket's median distance, and higher levels aim at
            // four times it.
            const std::uint64_t mode = kick_level == 1 ? 2 : 4;
            const std::uint64_t wanted = sat_mul_u64(*median, mode);
            std::optional<std::uint8_t> chosen;
            std::uint64_t chosen_gap = 0;
            std::int64_t chosen_value = 0;
            // The bucket whose median lies nearest the wanted distance wins; on equal gaps the
            // higher bucket value wins, and on equal values the later bucket wins because of the
            // >=.
            for (std::uint8_t b = 0; b < kSizeBucketCount; ++b) {
                auto m = budget.distance_median(key, b);
                if (!m) continue;
                const std::uint64_t gap = *m > wanted ? *m - wanted : wanted - *m;
                const std::int64_t value = budget.bucket_value(key, b);
                // Later buckets win ties of gap and value.
                if (!chosen || gap < chosen_gap || (gap == chosen_gap && value >= chosen_value)) {
                    chosen = b;
                    chosen_gap = gap;
                    chosen_value = value;
                }
            }
            // Measured plans size from `base`, not from `target`, and keep `wanted` as their
            // target distance.
            return KickPlan{true, wanted, slots, size_from_base(*chosen, base), key};
        }
    }
    // Without measurements, the bucket with the highest value wins, and strict > keeps the
    // earliest bucket on ties.
    std::uint8_t best = 0;
    std::int64_t best_value = budget.bucket_value(key, 0);
    for (std::uint8_t b = 1; b < kSizeBucketCount; ++b) {
        const std::int64_t value = budget.bucket_value(key, b);
        if (value > best_value) {
            best = b;
            best_value = value;
        }
    }
    return KickPlan{false, 0, slots, size_from_target(best, target), key};
}

bool kick_operator_exploring(const OperatorBudget& budget, OperatorKey key) {
    auto it = budget.op_totals.find(key);
    // An operator with no totals yet counts as exploring.
    if (it == budget.op_totals.end()) return true;
    const OpStats& s = it->second;
    // Example: 1 evaluation, 2 attempts and 0 produced still explores; a third attempt ends it.
    return s.evaluated <= 1 && std::max(s.attempts, s.produced) <= 2;
}

namespace detail {

BeamState kicked_state(const EliteEntry& parent, KickOutcome outcome, std::uint64_t size,
                       std::uint64_t candidate_index) {
    // Every kicked child carries kick move kind 4 with param 0 and the RandomKick key; by
    // engine_keys the parked params take no part in their comparisons.
    return child_state(parent, std::move(outcome.tour), MoveKey{kMoveKick, 0},
                       OperatorKey{OperatorKind::RandomKick, kKickOperatorParam}, size,
                       candidate_index, std::move(outcome.trace));
}

void count_kick_child(RunState& st, const EliteEntry& parent, const quelmar::Tour& child,
                      OperatorKey key, std::uint64_t size, const KickPlan* plan) {
    const std::uint64_t distance = quelmar::Tour::edge_distance(parent.tour, child);
    st.budget.record_distance(key, size, distance);
    st.stats.kick_distance_total += distance;
    // `plan` is null for fallback kicks, which then add nothing to the target total.
    if (plan != nullptr && plan->has_target) st.stats.kick_target_total += plan->target_distance;
    st.stats.kick_candidates += 1;
}

void adopt_recombination_children(RunState& st, const EliteEntry& parent, const EliteEntry& partner,
                                  const KickPlan& plan, std::vector<BeamState>& pool,
                                  std::size_t first) {
    for (std::size_t i = first; i < pool.size(); ++i) {
        BeamState& child = pool[i];
        child.parent_tour_hash = parent.tour_hash;
        // An origin signature the adapter already set is kept.
        if (!child.origin_signature) child.origin_signature = parent.signature_hash;
        // A child that came without a move record gets one scored from its negated tour cost, with
        // recombine param 1 marking it unrecorded.
        if (!child.move_record) {
            MoveRecord r;
            r.parent_score = parent.score;
            r.move_score = quelmar::sat_neg_i64(child.tour.cost());
            r.move_key = MoveKey{kMoveRecombine, kRecombineUnrecordedParam};
            child.move_record = r;
        }
        MoveRecord& r = *child.move_record;
        r.first_parent = parent.signature_hash;
        r.second_parent = partner.signature_hash;
        r.kick_level = plan.size;
        // Candidate indices restart at 0 for each recombination call.
        r.candidate_index = i - first;
        r.operator_key = OperatorKey{OperatorKind::Recombine, kKickOperatorParam};
        push_candidate_outcome(child.events, child.tour.edge_hash(), OutcomeStage::Constructed,
                               r.move_key, true);
        count_kick_child(st, parent, child.tour, r.operator_key.value(), plan.size, &plan);
    }
}

std::vector<KickOffer> kick_offers(const RunState& st) {
    std::vector<KickOffer> offers;
    auto offer = [&](OperatorKind kind) {
        OperatorKey key{kind, kKickOperatorParam};
        offers.push_back(
            KickOffer{key, kick_operator_exploring(st.budget, key), st.budget.weight(key)});
    };
    // Offer order matters: exploration slots and remainder ties both favour earlier offers, so
    // recombination, when offered, comes first.
    if (st.config.recombination_candidate_limit > 0 && !st.elite.empty()) {
        offer(OperatorKind::Recombine);
    }
    offer(OperatorKind::Hold);
    offer(OperatorKind::RandomKick);
    return offers;
}

RecombineContext recombine_context(const RunState& st, const EliteEntry& entry,
                                   const EliteEntry& partner, std::uint64_t candidate_limit,
                                   std::uint64_t kick_size, std::uint64_t diversity) {
    return RecombineContext{.current_score = entry.score,
                            .current_tour_hash = entry.tour_hash,
                            .current_signature_hash = entry.signature_hash,
                            .partner_score = partner.score,
                            .partner_tour_hash = partner.tour_hash,
                            .partner_signature_hash = partner.signature_hash,
                            .best_score = st.best.score,
                            .best_tour_hash = st.best.tour_hash,
                            .best_signature_hash = st.best.signature_hash,
                            .candidate_limit = candidate_limit,
                            .kick_size = kick_size,
                            .stagnation = st.stagnation,
                            .iteration = st.iteration,
                            .archive_length = st.elite.size(),
                            .archive_diversity = diversity};
}

void hold_kick(RunState& st, const KickPlan& plan) {
    auto t0 = EngineClock::now();
    // Hold does no work, so `t` is only the gap between the two clock reads; it is recorded with
    // zero produced.
    const quelmar::u128 t = nanos_since(t0);
    st.stats.hold_ns += t;
    st.budget.record(plan.key, 0, true, t);
}

}  // namespace detail
}  // namespace kolvane
