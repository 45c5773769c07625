// LearningMemory: one run's memory of which states, trace keys and move
// kinds tend to precede improvements.
//
// Outcomes arrive as LearningEvent batches. Evidence is tallied per learning
// context (what kind of decision the outcome judges) and compared with the
// context's baseline success rate; weighted scores (0..512) decay by 3/4 on
// every decay call. A recommendation is non-zero only when the key's success
// rate differs from the baseline by more than 2.5 % in the direction of its
// score difference, enough samples back it and the baseline holds at least
// 16 decisive outcomes; small samples shrink it toward zero. Once no context
// but Outcome is active and the baselines hold 8192 decisive outcomes the
// memory is saturated and applies only every sixteenth batch.
//
// Tallies, baselines and counters only grow; scores stay within 0..512.
// No behaviour depends on map iteration order. One run, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/engine_keys.h"
#include "core/learning_events.h"

namespace kolvane {

enum class LearningContext : std::uint8_t { Move = 1, Selection = 2, Outcome = 3, Trace = 4 };
enum class KeyKind : std::uint8_t { State = 0, Trace = 4 };

struct Tally {
    std::uint64_t seen = 0;
    std::uint64_t positive = 0;
    std::uint64_t negative = 0;
    // positive + negative, saturating.
    [[nodiscard]] std::uint64_t decisive() const;
};

struct Recommendation {
    std::int64_t value = 0;
    std::int64_t score_diff = 0;
    std::uint64_t samples = 0;
    std::uint64_t min_samples = 0;
    std::uint64_t baseline_decisive = 0;
    std::int64_t rate_diff_ppm = 0;
};

// Success rate (p - n) * 1e6 / (p + n) of a tally, saturating; 0 when empty.
[[nodiscard]] std::int64_t success_rate_ppm(const Tally& t);

// Signed recommendation for a score difference `a` backed by `samples`
// outcomes of `item` against `baseline`; `min_samples` and `shrinkage`
// depend on the kind of key (4/8 for keys, 12/24 for moves).
[[nodiscard]] Recommendation recommend(std::int64_t a, std::uint64_t samples, const Tally& item,
                                       const Tally& baseline, std::uint64_t min_samples,
                                       std::uint64_t shrinkage);

struct ContextKeyId {
    std::uint8_t context = 0;
    std::uint8_t kind = 0;
    std::uint64_t key = 0;
    friend bool operator==(const ContextKeyId&, const ContextKeyId&) = default;
};
struct ContextMoveId {
    std::uint8_t context = 0;
    MoveKey move;
    friend bool operator==(const ContextMoveId&, const ContextMoveId&) = default;
};
struct ContextKeyIdHash {
    std::size_t operator()(const ContextKeyId& k) const noexcept;
};
struct ContextMoveIdHash {
    std::size_t operator()(const ContextMoveId& k) const noexcept;
};

struct LearningCounters {
    std::uint64_t saturated_batches = 0;
    std::uint64_t decays = 0;
    std::uint64_t positive_key_updates = 0;
    std::uint64_t negative_key_updates = 0;
    std::uint64_t visits_added = 0;
    std::uint64_t key_outcomes = 0;
    std::uint64_t trace_items = 0;
    std::uint64_t changed_traces = 0;                                    // grades 1 and 2
    std::uint64_t unchanged_traces = 0;                                  // grade 0
    std::uint64_t improving_traces = 0;                                  // grade 2
    std::array<std::uint64_t, kOutcomeStageCount> candidate_outcomes{};  // per stage
    std::uint64_t negative_candidate_outcomes = 0;
};

class LearningMemory {
 public:
    static constexpr std::size_t kRecentKeysCapacity = 32;
    static constexpr std::int32_t kScoreCap = 512;
    static constexpr std::uint64_t kSaturationSamples = 8192;
    static constexpr std::uint64_t kSaturatedBatchPeriod = 16;
    static constexpr std::uint64_t kKeyMinSamples = 4;
    static constexpr std::uint64_t kKeyShrinkage = 8;
    static constexpr std::uint64_t kMoveMinSamples = 12;
    static constexpr std::uint64_t kMoveShrinkage = 24;

    using ScoreMap = std::unordered_map<std::uint64_t, std::int32_t>;
    using MoveScoreMap = std::unordered_map<MoveKey, std::int32_t>;

    std::deque<std::uint64_t> recent_positive;  // oldest first, distinct
    std::deque<std::uint64_t> recent_negative;
    ScoreMap key_reward;
    ScoreMap key_penalty;
    ScoreMap visits;  // by signature hash
    MoveScoreMap move_reward;
    MoveScoreMap move_penalty;
    std::unordered_map<std::uint64_t, Tally> key_tally;
    std::unordered_map<MoveKey, Tally> move_tally;
    std::unordered_map<ContextKeyId, Tally, ContextKeyIdHash> context_key_tally;
    std::unordered_map<ContextMoveId, Tally, ContextMoveIdHash> context_move_tally;
    std::unordered_map<std::uint16_t, Tally> key_baseline;  // (context << 8) | key kind
    std::unordered_map<std::uint8_t, Tally> move_baseline;  // by context
    std::set<std::uint8_t> active_contexts;
    LearningCounters counters;

    // Applies a batch of events in order; a saturated memory counts the batch
    // and applies only every sixteenth one (empty batches count too).
    void record(std::vector<LearningEvent> batch);

    [[nodiscard]] bool is_saturated() const;
    [[nodiscard]] bool is_active(LearningContext c) const {
        return active_contexts.count(static_cast<std::uint8_t>(c)) != 0;
    }
    // One more visit of a signature hash, unless saturated.
    void note_visit(std::uint64_t signature_hash);
    // The visit score of a signature hash (0 when absent).
    [[nodiscard]] std::int32_t visit_score(std::uint64_t signature_hash) const;

    [[nodiscard]] Recommendation key_recommendation(LearningContext c, KeyKind t,
                                                    std::uint64_t key) const;
    [[nodiscard]] Recommendation move_recommendation(LearningContext c, MoveKey key) const;
    // Recommendation from the key's positions in the recent lists (newer
    // weighs more) with the (Selection, State) evidence.
    [[nodiscard]] Recommendation recency_recommendation(std::uint64_t key) const;

    // The periodic decay: key and move scores times 3/4, zeros removed; the
    // decay count grows and every fourth decay refreshes the active contexts.
    void decay();
    static void decay_key_scores(ScoreMap& scores);
    static void decay_move_scores(MoveScoreMap& scores);
    void refresh_active_contexts();

    // Score update with the saturating add and the clamp to 0..512.
    static void add_key_score(ScoreMap& scores, std::uint64_t key, std::int32_t w);
    static void add_move_score(MoveScoreMap& scores, MoveKey key, std::int32_t w);

    // The counters carried into the run statistics (all but the
    // saturated-batch and decay counts), in their fixed order.
    [[nodiscard]] std::array<std::uint64_t, 15> exported_counters() const;
    // Key tallies, those with >= 4 decisive outcomes, move tallies, those with >= 12.
    [[nodiscard]] std::array<std::uint64_t, 4> tally_summary() const;

 private:
    enum class Outcome : std::uint8_t { Neutral, Positive, Negative };

    void apply(const LearningEvent& event);
    void apply_candidate(const CandidateOutcome& e);
    void apply_trace(const TraceOutcome& e);

    void tally_key(std::uint64_t key, Outcome o);
    void tally_move(MoveKey key, Outcome o);
    void tally_context_key(LearningContext c, KeyKind t, std::uint64_t key, Outcome o);
    void tally_context_move(LearningContext c, MoveKey key, Outcome o);
    void state_reward(LearningContext c, std::uint64_t key, std::int32_t w);
    void state_penalty(LearningContext c, std::uint64_t key, std::int32_t w);
    void trace_reward(std::uint64_t key, std::int32_t w);
    void trace_penalty(std::uint64_t key, std::int32_t w);
    static void push_recent(std::deque<std::uint64_t>& list, std::uint64_t key);
};

// Key of a (base, first) pair of trace keys.
[[nodiscard]] std::uint64_t trace_pair_key(std::uint64_t base, std::uint64_t first);

}  // namespace kolvane
