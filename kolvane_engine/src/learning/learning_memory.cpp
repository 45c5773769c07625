/*
 * Turns search outcomes into scores, tallies and recent-key lists, and turns those into
 * recommendations. record sends each event through apply to the key, candidate or trace handlers.
 * These update per-key and per-move tallies, per-context tallies with their baselines, reward and
 * penalty score maps that decay, and the recent lists. A recommendation scales the
 * reward-minus-penalty difference by sample shrinkage and by how far the item's success rate
 * departs from its baseline. It stays unset until the evidence is sufficient and agrees.
 * active_contexts holds the contexts with some nonzero recommendation. Once only Outcome is active
 * and the baselines hold enough decisive samples, new visits are dropped and only every
 * kSaturatedBatchPeriod-th batch is applied.
 */
#include "learning/learning_memory.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "util/checked.h"
#include "util/rng.h"

namespace kolvane {

namespace {

using quelmar::i128;

// Indexed by stage, clamped to the last entry. The weight is multiplied by repeat + 1, so a stage
// of weight 6 with repeat 1 scores 12.
constexpr std::array<std::int32_t, kOutcomeStageCount> kStageWeight = {0, 2, 3, 3, 4, 6};
// The smallest success-rate gap from the baseline (2.5 percentage points) and the fewest decisive
// baseline samples for which a recommendation is given a value.
constexpr std::int64_t kMinRateDiffPpm = 25'000;
constexpr std::uint64_t kMinBaselineDecisive = 16;

LearningContext stage_context(OutcomeStage stage) {
    switch (stage) {
        case OutcomeStage::MoveGain:
        case OutcomeStage::SearchGain:
            return LearningContext::Move;
        case OutcomeStage::Selected:
            return LearningContext::Selection;
        default:
            return LearningContext::Outcome;
    }
}

// Packs the context into the high byte and the kind into the low byte. For example, context value
// 2 with kind value 1 gives 0x0201.
std::uint16_t baseline_id(LearningContext c, KeyKind t) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(c) << 8) | static_cast<unsigned>(t));
}

// The addition saturates at the int32 limits instead of wrapping, and the result is then held in
// 0..kScoreCap. Scores are therefore never negative, which is why penalties live in their own
// maps.
std::int32_t clamp_score(std::int32_t score, std::int32_t w) {
    std::int32_t sum;
    if (__builtin_add_overflow(score, w, &sum)) {
        sum = w > 0 ? std::numeric_limits<std::int32_t>::max()
                    : std::numeric_limits<std::int32_t>::min();
    }
    return std::clamp(sum, 0, LearningMemory::kScoreCap);
}

template <class Map, class Key>
std::int32_t score_of(const Map& m, const Key& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

template <class Map, class Key>
const Tally& tally_of(const Map& m, const Key& k) {
    // Absent keys yield a shared empty Tally, so const lookups never insert into the maps.
    static const Tally kEmpty{};
    auto it = m.find(k);
    return it == m.end() ? kEmpty : it->second;
}

// 1-based position of a key counted from the oldest; 0 when absent.
std::int64_t recent_position(const std::deque<std::uint64_t>& list, std::uint64_t key) {
    // Newer keys sit later in the deque, so a more recent key gets a larger position.
    auto it = std::find(list.begin(), list.end(), key);
    return it == list.end() ? 0 : static_cast<std::int64_t>(it - list.begin()) + 1;
}

template <class Map>
void decay_scores(Map& scores) {
    for (auto it = scores.begin(); it != scores.end();) {
        // Truncating 3/4 shrinks every score and erases it once it reaches zero. For example, 5
        // goes to 3, 2, 1 and then is removed on the fourth decay.
        it->second = it->second * 3 / 4;
        if (it->second == 0) {
            it = scores.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// Neutral outcomes count only in `seen`, not here.
std::uint64_t Tally::decisive() const { return quelmar::sat_add_u64(positive, negative); }

std::int64_t success_rate_ppm(const Tally& t) {
    const std::uint64_t d = t.decisive();
    if (d == 0) return 0;
    // The result lies in -1'000'000..1'000'000. For example, 30 positive and 10 negative give
    // 20'000'000 / 40 = 500'000.
    const i128 diff = static_cast<i128>(t.positive) - static_cast<i128>(t.negative);
    const std::int64_t product = quelmar::sat_i128_to_i64(diff * 1'000'000);
    return static_cast<std::int64_t>(static_cast<i128>(product) / static_cast<i128>(d));
}

Recommendation recommend(std::int64_t a, std::uint64_t samples, const Tally& item,
                         const Tally& baseline, std::uint64_t min_samples,
                         std::uint64_t shrinkage) {
    Recommendation r;
    r.score_diff = a;
    r.samples = samples;
    r.min_samples = min_samples;
    r.baseline_decisive = baseline.decisive();
    r.rate_diff_ppm = success_rate_ppm(item) - success_rate_ppm(baseline);
    const std::int64_t m = r.rate_diff_ppm;
    // The rate gap must exceed 25'000 ppm in the same direction as the score difference `a`. A
    // reward-heavy item whose rate lags its baseline gets no value.
    const bool direction = a > 0 ? m > kMinRateDiffPpm : m < -kMinRateDiffPpm;
    if (a == 0 || samples < min_samples || r.baseline_decisive < kMinBaselineDecisive ||
        !direction) {
        return r;
    }
    // value = a * samples / (samples + shrinkage) * min(|m|, 1e6) / 1e6. For example, a = 40, 20
    // samples and shrinkage 20 give 20. With m = 250'000 that yields value 5, carrying a's sign.
    const i128 denominator = quelmar::sat_add_u64(samples, shrinkage);
    const i128 shrunk = static_cast<i128>(a) * static_cast<i128>(samples) / denominator;
    const std::int64_t magnitude = std::min<std::int64_t>(m < 0 ? -m : m, 1'000'000);
    r.value = quelmar::sat_i128_to_i64(shrunk * magnitude / 1'000'000);
    return r;
}

std::size_t ContextKeyIdHash::operator()(const ContextKeyId& k) const noexcept {
    // Context and kind go into the top bytes so that equal keys under different contexts or kinds
    // hash apart.
    return static_cast<std::size_t>(quelmar::splitmix64(k.key ^ (std::uint64_t{k.context} << 56) ^
                                                        (std::uint64_t{k.kind} << 48)));
}

std::size_t ContextMoveIdHash::operator()(const ContextMoveId& k) const noexcept {
    return static_cast<std::size_t>(quelmar::splitmix64((std::uint64_t{k.context} << 32) |
                                                        (std::uint64_t{k.move.kind} << 16) |
                                                        k.move.effective_param()));
}

std::uint64_t trace_pair_key(std::uint64_t base, std::uint64_t first) {
    // The base is rotated and the first key multiplied, so swapping the two keys generally gives a
    // different pair key.
    return std::rotl(base, 17) ^ (first * 0x9E3779B97F4A7C15ULL);
}

bool LearningMemory::is_saturated() const {
    // With no active context this loop passes, so an empty set counts as Outcome-only.
    for (std::uint8_t c : active_contexts) {
        if (c != static_cast<std::uint8_t>(LearningContext::Outcome)) return false;
    }
    std::uint64_t decisive = 0;
    for (const auto& [id, t] : key_baseline)
        decisive = quelmar::sat_add_u64(decisive, t.decisive());
    for (const auto& [id, t] : move_baseline)
        decisive = quelmar::sat_add_u64(decisive, t.decisive());
    return decisive >= kSaturationSamples;
}

// A sink: callers move their batch in and reuse the emptied vector.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void LearningMemory::record(std::vector<LearningEvent> batch) {
    if (is_saturated()) {
        counters.saturated_batches += 1;
        // Once saturated, only batches whose running count is a multiple of kSaturatedBatchPeriod
        // are still applied.
        if (counters.saturated_batches % kSaturatedBatchPeriod != 0) return;
    }
    for (const LearningEvent& e : batch) apply(e);
}

void LearningMemory::note_visit(std::uint64_t signature_hash) {
    // Visits are not counted at all while saturated.
    if (is_saturated()) return;
    add_key_score(visits, signature_hash, 1);
    counters.visits_added += 1;
}

std::int32_t LearningMemory::visit_score(std::uint64_t signature_hash) const {
    return score_of(visits, signature_hash);
}

Recommendation LearningMemory::key_recommendation(LearningContext c, KeyKind t,
                                                  std::uint64_t key) const {
    const std::int64_t a = std::int64_t{score_of(key_reward, key)} - score_of(key_penalty, key);
    const Tally& item =
        tally_of(context_key_tally,
                 ContextKeyId{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(t), key});
    return recommend(a, item.decisive(), item, tally_of(key_baseline, baseline_id(c, t)),
                     kKeyMinSamples, kKeyShrinkage);
}

Recommendation LearningMemory::move_recommendation(LearningContext c, MoveKey key) const {
    const std::int64_t a = std::int64_t{score_of(move_reward, key)} - score_of(move_penalty, key);
    const Tally& item =
        tally_of(context_move_tally, ContextMoveId{static_cast<std::uint8_t>(c), key});
    return recommend(a, item.decisive(), item,
                     tally_of(move_baseline, static_cast<std::uint8_t>(c)), kMoveMinSamples,
                     kMoveShrinkage);
}

Recommendation LearningMemory::recency_recommendation(std::uint64_t key) const {
    // The score is the recency in the positive list minus that in the negative list. For example,
    // third-oldest positive and absent negative gives 3.
    const std::int64_t a =
        recent_position(recent_positive, key) - recent_position(recent_negative, key);
    const Tally& item = tally_of(context_key_tally,
                                 ContextKeyId{static_cast<std::uint8_t>(LearningContext::Selection),
                                              static_cast<std::uint8_t>(KeyKind::State), key});
    return recommend(
        a, item.decisive(), item,
        tally_of(key_baseline, baseline_id(LearningContext::Selection, KeyKind::State)),
        kKeyMinSamples, kKeyShrinkage);
}

void LearningMemory::decay_key_scores(ScoreMap& scores) { decay_scores(scores); }
void LearningMemory::decay_move_scores(MoveScoreMap& scores) { decay_scores(scores); }

void LearningMemory::decay() {
    decay_key_scores(key_reward);
    decay_key_scores(key_penalty);
    decay_key_scores(visits);
    decay_move_scores(move_reward);
    decay_move_scores(move_penalty);
    counters.decays += 1;
    // Every fourth decay rebuilds the active set, because the score decay can bring
    // recommendations back to zero. Tallies are never decayed.
    if (counters.decays % 4 == 0) refresh_active_contexts();
}

void LearningMemory::refresh_active_contexts() {
    // Contexts activate as soon as a tally makes them recommend, but they only drop out here.
    active_contexts.clear();
    for (const auto& [id, tally] : context_key_tally) {
        if (active_contexts.count(id.context) != 0) continue;
        auto c = static_cast<LearningContext>(id.context);
        auto t = static_cast<KeyKind>(id.kind);
        if (key_recommendation(c, t, id.key).value != 0) active_contexts.insert(id.context);
    }
    for (const auto& [id, tally] : context_move_tally) {
        if (active_contexts.count(id.context) != 0) continue;
        if (move_recommendation(static_cast<LearningContext>(id.context), id.move).value != 0) {
            active_contexts.insert(id.context);
        }
    }
}

void LearningMemory::add_key_score(ScoreMap& scores, std::uint64_t key, std::int32_t w) {
    // operator[] creates a zero entry for a new key before the addition, and a zero weight leaves
    // it in place until the next decay.
    std::int32_t& s = scores[key];
    s = clamp_score(s, w);
}

void LearningMemory::add_move_score(MoveScoreMap& scores, MoveKey key, std::int32_t w) {
    std::int32_t& s = scores[key];
    s = clamp_score(s, w);
}

std::array<std::uint64_t, 15> LearningMemory::exported_counters() const {
    const LearningCounters& c = counters;
    // Slot positions follow this list; candidate_outcomes fill slots 8 to 13 in stage order.
    return {c.positive_key_updates,  c.negative_key_updates,  c.visits_added,
            c.key_outcomes,          c.trace_items,           c.changed_traces,
            c.unchanged_traces,      c.improving_traces,      c.candidate_outcomes[0],
            c.candidate_outcomes[1], c.candidate_outcomes[2], c.candidate_outcomes[3],
            c.candidate_outcomes[4], c.candidate_outcomes[5], c.negative_candidate_outcomes};
}

// Key tally count, keys with at least kKeyMinSamples decisive outcomes, move tally count, and
// moves with at least kMoveMinSamples.
std::array<std::uint64_t, 4> LearningMemory::tally_summary() const {
    std::array<std::uint64_t, 4> out{};
    out[0] = key_tally.size();
    for (const auto& [k, t] : key_tally) {
        if (t.decisive() >= kKeyMinSamples) out[1] += 1;
    }
    out[2] = move_tally.size();
    for (const auto& [k, t] : move_tally) {
        if (t.decisive() >= kMoveMinSamples) out[3] += 1;
    }
    return out;
}

void LearningMemory::push_recent(std::deque<std::uint64_t>& list, std::uint64_t key) {
    // A key already present keeps its old position and is not moved to newest. A full list drops
    // its oldest key first.
    if (std::find(list.begin(), list.end(), key) != list.end()) return;
    if (list.size() >= kRecentKeysCapacity) list.pop_front();
    list.push_back(key);
}

namespace {

// Outcome value 1 counts as positive and 2 as negative; any other value counts only as seen.
void bump(Tally& t, int o) {
    t.seen += 1;
    if (o == 1) t.positive += 1;
    if (o == 2) t.negative += 1;
}

}  // namespace

void LearningMemory::tally_key(std::uint64_t key, Outcome o) {
    bump(key_tally[key], static_cast<int>(o));
}

void LearningMemory::tally_move(MoveKey key, Outcome o) {
    bump(move_tally[key], static_cast<int>(o));
}

void LearningMemory::tally_context_key(LearningContext c, KeyKind t, std::uint64_t key, Outcome o) {
    const auto cc = static_cast<std::uint8_t>(c);
    bump(context_key_tally[ContextKeyId{cc, static_cast<std::uint8_t>(t), key}],
         static_cast<int>(o));
    bump(key_baseline[baseline_id(c, t)], static_cast<int>(o));
    // The check only adds contexts. It runs after the tallies are bumped, so it sees this outcome.
    if (active_contexts.count(cc) == 0 && key_recommendation(c, t, key).value != 0) {
        active_contexts.insert(cc);
    }
}

void LearningMemory::tally_context_move(LearningContext c, MoveKey key, Outcome o) {
    const auto cc = static_cast<std::uint8_t>(c);
    bump(context_move_tally[ContextMoveId{cc, key}], static_cast<int>(o));
    bump(move_baseline[cc], static_cast<int>(o));
    if (active_contexts.count(cc) == 0 && move_recommendation(c, key).value != 0) {
        active_contexts.insert(cc);
    }
}

void LearningMemory::state_reward(LearningContext c, std::uint64_t key, std::int32_t w) {
    tally_key(key, Outcome::Positive);
    tally_context_key(c, KeyKind::State, key, Outcome::Positive);
    // Tallies are bumped before the score is added, so the activation check inside
    // tally_context_key still sees the previous reward score.
    add_key_score(key_reward, key, w);
    push_recent(recent_positive, key);
    counters.positive_key_updates += 1;
}

void LearningMemory::state_penalty(LearningContext c, std::uint64_t key, std::int32_t w) {
    tally_key(key, Outcome::Negative);
    tally_context_key(c, KeyKind::State, key, Outcome::Negative);
    add_key_score(key_penalty, key, w);
    push_recent(recent_negative, key);
    counters.negative_key_updates += 1;
}

void LearningMemory::trace_reward(std::uint64_t key, std::int32_t w) {
    tally_key(key, Outcome::Positive);
    // Here the score is added before the context tally, so the activation check sees the updated
    // score.
    add_key_score(key_reward, key, w);
    counters.positive_key_updates += 1;
    tally_context_key(LearningContext::Trace, KeyKind::Trace, key, Outcome::Positive);
}

void LearningMemory::trace_penalty(std::uint64_t key, std::int32_t w) {
    tally_key(key, Outcome::Negative);
    add_key_score(key_penalty, key, w);
    counters.negative_key_updates += 1;
    tally_context_key(LearningContext::Trace, KeyKind::Trace, key, Outcome::Negative);
}

void LearningMemory::apply(const LearningEvent& event) {
    if (const auto* k = std::get_if<KeyOutcome>(&event)) {
        // A key outcome is always a reward of weight 4 in the Outcome context, never a penalty.
        state_reward(LearningContext::Outcome, k->key, 4);
        counters.key_outcomes += 1;
    } else if (const auto* c = std::get_if<CandidateOutcome>(&event)) {
        apply_candidate(*c);
    } else {
        apply_trace(std::get<TraceOutcome>(event));
    }
}

void LearningMemory::apply_candidate(const CandidateOutcome& e) {
    const auto stage_index = static_cast<std::size_t>(e.stage);
    // Stages outside the counter array are not counted, but they are still processed below.
    if (stage_index < kOutcomeStageCount) counters.candidate_outcomes[stage_index] += 1;
    // A constructed candidate only records neutral tallies, raising `seen` without touching scores
    // or the recent lists.
    if (e.stage == OutcomeStage::Constructed) {
        tally_key(e.key, Outcome::Neutral);
        tally_context_key(LearningContext::Move, KeyKind::State, e.key, Outcome::Neutral);
        if (e.move_key) {
            tally_move(*e.move_key, Outcome::Neutral);
            tally_context_move(LearningContext::Move, *e.move_key, Outcome::Neutral);
        }
        return;
    }
    const LearningContext c = stage_context(e.stage);
    // The stage index is clamped so that an out-of-range stage uses the last weight.
    const std::int32_t w =
        kStageWeight[std::min(stage_index, kOutcomeStageCount - 1)] * (std::int32_t{e.repeat} + 1);
    if (e.positive) {
        state_reward(c, e.key, w);
        if (e.move_key) {
            tally_move(*e.move_key, Outcome::Positive);
            tally_context_move(c, *e.move_key, Outcome::Positive);
            add_move_score(move_reward, *e.move_key, w);
        }
    } else {
        // Penalties use half the weight and at least 1. For example, w = 12 gives 6, and w = 0
        // gives 1.
        const std::int32_t wn = std::max(1, w / 2);
        state_penalty(c, e.key, wn);
        counters.negative_candidate_outcomes += 1;
        if (e.move_key) {
            tally_move(*e.move_key, Outcome::Negative);
            tally_context_move(c, *e.move_key, Outcome::Negative);
            add_move_score(move_penalty, *e.move_key, wn);
        }
    }
}

void LearningMemory::apply_trace(const TraceOutcome& e) {
    // An empty trace changes nothing, not even the trace counters.
    if (e.items.empty()) return;
    const bool good = e.grade >= 1;
    // Grade 1 rewards with 2 and higher grades with 3. Bad traces always penalise with a fixed 3.
    const std::int32_t w = e.grade == 1 ? 2 : 3;
    for (const TraceItem& item : e.items) {
        auto credit = [&](std::uint64_t key, std::int32_t good_weight, std::int32_t bad_weight) {
            if (good) {
                trace_reward(key, good_weight);
            } else {
                trace_penalty(key, bad_weight);
            }
        };
        credit(item.base_key, w, 3);
        if (item.first_key) {
            // The first key alone gets weight 1 either way, while the combined base/first key gets
            // the full weight.
            credit(*item.first_key, 1, 1);
            credit(trace_pair_key(item.base_key, *item.first_key), w, 3);
        }
        if (item.second_key) credit(*item.second_key, w, 3);
        if (good) {
            tally_move(item.move_key, Outcome::Positive);
            tally_context_move(LearningContext::Trace, item.move_key, Outcome::Positive);
            add_move_score(move_reward, item.move_key, w);
        } else {
            tally_move(item.move_key, Outcome::Negative);
            tally_context_move(LearningContext::Trace, item.move_key, Outcome::Negative);
            add_move_score(move_penalty, item.move_key, 3);
        }
        counters.trace_items += 1;
    }
    // Only the trace's own key enters a recent list, separate from its items' keys.
    if (good) {
        counters.changed_traces += 1;
        if (e.grade >= 2) counters.improving_traces += 1;
        if (e.key) push_recent(recent_positive, *e.key);
    } else {
        counters.unchanged_traces += 1;
        if (e.key) push_recent(recent_negative, *e.key);
    }
}

}  // namespace kolvane
